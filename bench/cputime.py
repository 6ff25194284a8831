"""cputime.py OUT CMD...: runs CMD (its standard streams passed through) and
writes its user and system CPU seconds to OUT, to the microsecond; time(1)
rounds to 10 ms, too coarse for the short decodes the benches compare."""
import os
import sys

pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status, ru = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(f"{ru.ru_utime:.6f} {ru.ru_stime:.6f}\n")
sys.exit(os.waitstatus_to_exitcode(status))
