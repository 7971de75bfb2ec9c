"""The tunnel driver program (tests/vpn_tunnel/tunnel_driver.cpp) in a rig's client namespace:
one JSON request per line, one answer line each. `prefix` goes before the driver's own argv (a
change of user, a mount namespace)."""
import json
import os
import subprocess


class TunnelDriver:
    def __init__(self, rig, env=None, tag="driver", prefix=()):
        self.stderr = open(os.path.join(rig.tmp, f"{tag}.stderr"), "ab")
        argv = [*prefix, rig.driver, "--key-file", rig.key_file, "--data-dir", rig.data_dir]
        self.proc = subprocess.Popen(rig.nsexec(rig.ns_client, *argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, env=env)
        rig.procs.append(self.proc)

    def call(self, op, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        return json.loads(line) if line else {"error": "driver ended"}

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.stderr.close()
