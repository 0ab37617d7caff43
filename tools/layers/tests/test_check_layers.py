"""The layer check finds each kind of fault in a small tree of its own, and passes a sound one."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import check_layers  # noqa: E402


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.root = self.temp.name
        # base (lowest) <- jobs <- app; a control library beside the app may use jobs.
        self.libraries = {}
        self.library("base", "win32-common/DovrelBase/cpp", [], {"Log.h": ""})
        self.library("jobs", "win32-common/transfer/jobs", ["base"],
                     {"CJob.h": '#include "DovrelBase/cpp/Log.h"\n'})
        self.library("app", "agent/app", ["jobs"], {"Thread.h": '#include "transfer/jobs/CJob.h"\n'})
        self.library("control", "control", ["jobs"], {"Ctrl.h": '#include "transfer/jobs/CJob.h"\n'})

    def tearDown(self):
        self.temp.cleanup()

    def library(self, name, folder, deps, files):
        for file, text in files.items():
            self.write(f"{folder}/{file}", text)
        sources = {f"{folder}/{file}" for file in files if file.endswith(".cpp")}
        self.libraries[name] = (folder, deps, sources)

    def write(self, path, text):
        os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
        with open(os.path.join(self.root, path), "w") as f:
            f.write(text)

    def problems(self):
        return check_layers.check(self.root, self.libraries)

    def test_sound_tree_passes(self):
        self.assertEqual(self.problems(), [])

    def test_cycle_of_links_fails(self):
        self.libraries["base"] = ("win32-common/DovrelBase/cpp", ["jobs"], set())
        found = self.problems()
        self.assertTrue(any("cycle" in p for p in found), found)

    def test_link_to_a_higher_layer_fails(self):
        self.libraries["jobs"] = ("win32-common/transfer/jobs", ["base", "app"], set())
        found = self.problems()
        self.assertTrue(any("links app" in p for p in found), found)

    def test_control_may_not_use_the_agent(self):
        self.libraries["control"] = ("control", ["jobs", "app"], set())
        found = self.problems()
        self.assertTrue(any("library control" in p and "links app" in p for p in found), found)

    def test_upward_include_fails_also_from_tests(self):
        self.write("win32-common/transfer/jobs/tests/JobTest.cpp", '#include "app/Thread.h"\n')
        found = self.problems()
        self.assertTrue(any(p.startswith("win32-common/transfer/jobs/tests/JobTest.cpp includes app/Thread.h")
                            for p in found), found)

    def test_include_of_a_library_not_linked_fails(self):
        self.library("model", "win32-common/model", ["base"], {"CUAEntry.h": ""})
        self.write("win32-common/transfer/jobs/CJob.cpp", '#include "model/CUAEntry.h"\n')
        self.libraries["jobs"][2].add("win32-common/transfer/jobs/CJob.cpp")
        found = self.problems()
        self.assertTrue(any("which jobs does not link" in p for p in found), found)

    def test_library_in_a_folder_without_layer_fails(self):
        self.library("stray", "win32-common/elsewhere", [], {"X.h": ""})
        found = self.problems()
        self.assertTrue(any("library stray" in p and "no layer" in p for p in found), found)


if __name__ == "__main__":
    unittest.main()

    def test_include_climbing_with_dots_fails(self):
        self.write("win32-common/transfer/jobs/CJob.cpp", '#include "../DovrelBase/cpp/Log.h"\n')
        self.libraries["jobs"][2].add("win32-common/transfer/jobs/CJob.cpp")
        found = self.problems()
        self.assertTrue(any("through \"..\"" in p for p in found), found)

    def test_a_test_class_with_a_real_class_name_fails_unless_in_its_own_namespace(self):
        self.write("win32-common/transfer/jobs/CJobQueue.h", "class CJobQueue {\n};\n")
        self.write("agent/app/tests/fake/Fakes.h", "class CJobQueue {\n};\n")
        found = check_layers.check_classes(self.root, self.libraries)
        self.assertTrue(any("class CJobQueue" in p for p in found), found)
        self.write("agent/app/tests/fake/Fakes.h", "namespace apptest {\nclass CJobQueue {\n};\n} // namespace apptest\n")
        self.assertEqual(check_layers.check_classes(self.root, self.libraries), [])


@unittest.skipUnless(shutil.which("g++") and shutil.which("nm"), "needs g++ and nm")
class DefinitionCheck(unittest.TestCase):
    """A library's archive that defines a function of a class another library's header holds."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.root = self.temp.name
        os.makedirs(os.path.join(self.root, "jobs"))
        os.makedirs(os.path.join(self.root, "manager"))
        with open(os.path.join(self.root, "jobs", "Job.h"), "w") as f:
            f.write("class Job {\npublic:\n    bool IsRunning();\n};\n")
        with open(os.path.join(self.root, "manager", "Manager.h"), "w") as f:
            f.write("class Manager {\npublic:\n    void Run();\n};\n")
        self.libraries = {"jobs": ("jobs", [], set()), "manager": ("manager", ["jobs"], set())}

    def tearDown(self):
        self.temp.cleanup()

    def archive(self, name, code):
        source = os.path.join(self.root, name + ".cpp")
        with open(source, "w") as f:
            f.write(code)
        obj = os.path.join(self.root, name + ".o")
        lib = os.path.join(self.root, "lib" + name + ".a")
        subprocess.run(["g++", "-c", "-I", self.root, source, "-o", obj], check=True)
        subprocess.run(["ar", "rcs", lib, obj], check=True)
        return lib

    def test_a_function_defined_in_the_library_above_fails(self):
        archives = {
            "jobs": self.archive("jobs", '#include "jobs/Job.h"\n'),
            "manager": self.archive("manager", '#include "jobs/Job.h"\n#include "manager/Manager.h"\n'
                                    "void Manager::Run() {}\nbool Job::IsRunning() { return true; }\n"),
        }
        found = check_layers.check_definitions(self.root, self.libraries, archives)
        self.assertEqual(len(found), 1, found)
        self.assertIn("Job::IsRunning()", found[0])
        self.assertIn("library manager", found[0])

    def test_each_class_defined_in_its_own_library_passes(self):
        archives = {
            "jobs": self.archive("jobs", '#include "jobs/Job.h"\nbool Job::IsRunning() { return true; }\n'),
            "manager": self.archive("manager", '#include "manager/Manager.h"\nvoid Manager::Run() {}\n'),
        }
        self.assertEqual(check_layers.check_definitions(self.root, self.libraries, archives), [])
