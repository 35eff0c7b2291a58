"""Native core of tessaline: the result store and the error-tracking client."""
