#!/usr/bin/env python3
"""End-to-end runs of framemerge under valgrind's memcheck.

Usage: valgrind_e2e.py VALGRIND PATH_TO_FRAMEMERGE [TestClass ...]

Runs the given groups of run_e2e.py and hostile_e2e.py (by default every
group that runs the tool on files) with the binary behind a wrapper that
starts it under memcheck. Memcheck's reports go to log files, so standard
error stays exactly the tool's own; any report makes the group fail, and
so does an exit status of 99, memcheck's mark for an error. Leaks count
when they are definite: an abort or an exit from inside the run leaves
the run's frames on the stack, still reachable.
"""
import glob
import os
import shlex
import sys
import tempfile
import unittest

import hostile_e2e
import run_e2e

DEFAULT_GROUPS = ["run_e2e.Listing", "run_e2e.Run", "hostile_e2e.Hostile", "hostile_e2e.Faults"]


def main():
    valgrind, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    groups = sys.argv[3:] or DEFAULT_GROUPS
    with tempfile.TemporaryDirectory(prefix="fm-memcheck-") as work:
        wrapper = os.path.join(work, "framemerge")
        logs = os.path.join(work, "memcheck.%p.log")
        with open(wrapper, "w") as fh:
            fh.write("#!/bin/sh\nexec %s --tool=memcheck --error-exitcode=99 --leak-check=full "
                     "--errors-for-leak-kinds=definite --track-fds=no --log-file=%s %s \"$@\"\n"
                     % (shlex.quote(valgrind), shlex.quote(logs), shlex.quote(binary)))
        os.chmod(wrapper, 0o755)
        run_e2e.BINARY = wrapper
        os.environ["FM_E2E_NO_RSS"] = "1"

        loader = unittest.TestLoader()
        modules = {"run_e2e": run_e2e, "hostile_e2e": hostile_e2e}
        suite = unittest.TestSuite()
        for group in groups:
            module, _, name = group.partition(".")
            suite.addTest(loader.loadTestsFromName(name, modules[module]))
        result = unittest.TextTestRunner(verbosity=1).run(suite)

        reports = 0
        runs = sorted(glob.glob(os.path.join(work, "memcheck.*.log")))
        for log in runs:
            with open(log) as fh:
                text = fh.read()
            if "ERROR SUMMARY: 0 errors" not in text:
                reports += 1
                print("memcheck reported, in %s:\n%s" % (log, text[-4000:]))
        print("memcheck: %d runs, %d with reports" % (len(runs), reports))
        sys.exit(0 if result.wasSuccessful() and runs and reports == 0 else 1)


if __name__ == "__main__":
    main()
