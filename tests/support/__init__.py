"""What the tests share beside their fixtures: `from tests.support.<module> import ...`.

The conftest.py files hold hooks and fixtures only; everything a test module
or a fixture calls or reads directly lives in this package:

- suite: the modules' names and functions, the build's switches and the
  features a test may need (`@pytest.mark.needs`);
- twins: the fast and the plain twin: closing every gate in this process,
  and reading which are open;
- backends: the rows of the `store` fixture, one per kind of root;
- helpers: save arguments, the logger stub, what a caller sees of a call;
- threads: waiting for this process's threads before a fork;
- s3 and s3_stand: the S3 server of the tests behind its counting proxy;
- intake and intake_stand: local logs intakes, one that records and one that
  misbehaves on purpose;
- reference: the plain-Python peer of both modules;
- progress, subinterpreters: the progress lines and subinterpreter runs.

tools/s3_stand.py and tools/intake_stand.py are the command-line entry points
of the two stands.
"""
