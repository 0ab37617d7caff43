"""A site's install (`cmake --install BUILD --component site`) into a temporary prefix: the agent
beside the control library, the agent on the PATH through a link, the control's host and
registration tool, and a registration that names the installed library."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

# The cmake program and the build folder; the programs installed follow (checked by the runner).
CMAKE, BUILD = sys.argv[1], sys.argv[2]


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = str(destdir)
    return subprocess.run([CMAKE, "--install", BUILD, "--component", "site", "--prefix", str(prefix)],
                          env=env, capture_output=True, text=True, timeout=120)


class SiteInstall(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="perovex-install.")
        self.top = pathlib.Path(self.scratch.name)

    def tearDown(self):
        self.scratch.cleanup()

    def installed(self, root):
        """The installed folder of the agent and control below root (lib or lib/ARCH)."""
        found = [p.parent for p in root.rglob("perovex/Pellum")]
        self.assertEqual(len(found), 1, f"one agent folder below {root}: {found}")
        return found[0]

    def check_tree(self, root):
        folder = self.installed(root)
        for name in ("Pellum", "libPerovex.Halvyn.so"):
            self.assertTrue((folder / name).is_file(), name)
        self.assertTrue(os.access(folder / "Pellum", os.X_OK))
        for name in ("halvyn-host", "halvyn-regsvr"):
            self.assertTrue(os.access(root / "bin" / name, os.X_OK), name)
        link = root / "bin" / "Pellum"
        self.assertTrue(link.is_symlink())
        self.assertFalse(os.path.isabs(os.readlink(link)), "a relative link survives a moved tree")
        self.assertEqual(link.resolve(), (folder / "Pellum").resolve())
        return folder

    def test_prefix_holds_agent_beside_control_and_registers(self):
        prefix = self.top / "prefix"
        result = install(prefix)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        folder = self.check_tree(prefix)

        version = subprocess.run([prefix / "bin" / "Pellum", "--version"], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn("5.0.0.0", version.stdout)

        registry = self.top / "registry"
        registry.mkdir()
        env = dict(os.environ, PEROVEX_REGISTRY_DIR=str(registry), TMPDIR=str(self.top))
        library = folder / "libPerovex.Halvyn.so"
        registered = subprocess.run([prefix / "bin" / "halvyn-regsvr", library], env=env, capture_output=True,
                                    text=True, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(registered.returncode, 0, registered.stdout + registered.stderr)
        self.assertIn(str(library), (registry / "HKLM.reg").read_text(errors="replace"))

    def test_destdir_keeps_everything_below_it(self):
        stage = self.top / "stage"
        result = install("/opt/perovex-test", destdir=stage)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.check_tree(stage / "opt" / "perovex-test")
        self.assertFalse(pathlib.Path("/opt/perovex-test").exists())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
