"""A local S3 server on 127.0.0.1 with a bucket, for trying a shared store.

    python tools/s3_stand.py [--server moto|rgw] [--port PORT] [--bucket NAME] [--prefix PREFIX]
    python tools/s3_stand.py --server rgw --run -- COMMAND [ARGS...]

The command line of the S3 stand, which lives in tests/support/s3_stand.py
(see its docstring, or --help).
"""

import sys
from pathlib import Path

# The stand is part of the test support package; its command runs from a clone.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.support.s3_stand import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
