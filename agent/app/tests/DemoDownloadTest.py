#!/usr/bin/env python3
"""The demo's download part run on its own (tools/demo-download.sh): it starts its own reference
server on the address PEROVEX_DEMO_HOST names, brings the sample studies back into a folder and a
local storescp, and stops its server again.

The address is one of this test's own loopback addresses, claimed as the reference server's tests
claim theirs; the run is guarded by a limit of minutes only.
"""

import importlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pellum_terminal  # noqa: E402

CONFIG = {}
GUARD_S = 600


class DemoDownloadTest(unittest.TestCase):
    def test_the_download_part_alone_serves_on_the_demo_host(self):
        sys.path.insert(0, os.path.join(CONFIG["source"], "tools", "refserver"))
        loopback = importlib.import_module("refserver.loopback")

        def free_port_443(address):  # taken for the claim only: the demo's server binds it
            probe = socket.socket()
            try:
                probe.bind((address, 443))
            finally:
                probe.close()
        address, claim, _ = loopback.choose(free_port_443)
        self.addCleanup(claim.close)
        work = tempfile.mkdtemp(prefix="demo-download-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("DEMO_")}
        env.update(PEROVEX_DEMO_HOST=address, TMPDIR=work)
        result = subprocess.run(["bash", os.path.join(CONFIG["source"], "tools", "demo-download.sh"),
                                 CONFIG["build"]], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=env, timeout=GUARD_S)
        output = result.stdout + result.stderr
        self.assertEqual(0, result.returncode, output[-3000:])
        self.assertIn("demo: reference server on https://%s " % address, output)
        self.assertRegex(output, r"byte for byte: (\d+) of \1 offered files arrived identical")
        self.assertNotIn("Pellum ended with status", output)
        # Its server is gone with it: the address's port 443 is free again.
        with socket.socket() as again:
            again.bind((address, 443))


def main():
    pellum_terminal.run_test_program(CONFIG, "source", "build")


if __name__ == "__main__":
    main()
