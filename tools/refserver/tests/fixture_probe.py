"""Asks a server started by the CTest fixture for its health, with curl and the test CA."""
import json
import os
import subprocess
import sys

state = sys.argv[1]
with open(os.path.join(state, "server.json")) as handle:
    info = json.load(handle)
result = subprocess.run(["curl", "-sS", "--cacert", info["ca"], info["url"] + "/_ref/health"],
                        capture_output=True, text=True)
print(result.stdout, result.stderr)
sys.exit(0 if result.stdout == "OK" else 1)
