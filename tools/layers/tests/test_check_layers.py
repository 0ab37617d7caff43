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

    def test_include_of_a_library_not_declared_fails(self):
        self.library("model", "win32-common/model", ["base"], {"CUAEntry.h": ""})
        cases = [
            # (file of app, header it includes): one of a library not linked at all, and one of a
            # library that only reaches app through jobs.
            ("agent/app/Thread.cpp", "model/CUAEntry.h", "model"),
            ("agent/app/Thread.cpp", "DovrelBase/cpp/Log.h", "base"),
            ("agent/app/Thread.h", "DovrelBase/cpp/Log.h", "base"),
        ]
        for path, header, used in cases:
            with self.subTest(path=path, header=header):
                self.setUp()
                self.library("model", "win32-common/model", ["base"], {"CUAEntry.h": ""})
                self.write(path, f'#include "{header}"\n')
                if path.endswith(".cpp"):
                    self.libraries["app"][2].add(path)
                found = self.problems()
                self.assertIn(f"{path} includes {header} of {used}, which app does not declare", found)
        self.setUp()
        self.write("agent/app/Thread.cpp", '#include "transfer/jobs/CJob.h"\n')
        self.libraries["app"][2].add("agent/app/Thread.cpp")
        self.assertEqual(self.problems(), [])

    def test_each_include_form_file_kind_and_program_link_is_read(self):
        self.library("model", "win32-common/model", ["base"], {"CUAEntry.h": ""})
        self.library("net", "platform/net", [], {"InetKit.h": ""})
        cases = [
            # (what, files written, own sources, programs, the problem expected)
            ("an upward include in angle brackets", {"control/Ctrl.cpp": "#include <app/Thread.h>\n"},
             {"control": "control/Ctrl.cpp"}, {},
             "control/Ctrl.cpp includes app/Thread.h of app (agent program), above its own layer (browser control)"),
            ("an undeclared library's header in angle brackets",
             {"agent/app/Thread.cpp": "#include <platform/net/InetKit.h>\n"}, {"app": "agent/app/Thread.cpp"}, {},
             "agent/app/Thread.cpp includes platform/net/InetKit.h of net, which app does not declare"),
            ("a test source of another extension",
             {"win32-common/transfer/jobs/tests/JobTest.cc": '#include "app/Thread.h"\n'}, {}, {},
             "win32-common/transfer/jobs/tests/JobTest.cc includes app/Thread.h of app (agent program), "
             "above its own layer (transfer engine)"),
            ("a header of another extension, including and included",
             {"agent/app/Window.hpp": "", "win32-common/transfer/jobs/Queue.hxx": "#include <app/Window.hpp>\n"},
             {}, {},
             "win32-common/transfer/jobs/Queue.hxx includes app/Window.hpp of app (agent program), "
             "above its own layer (transfer engine)"),
            ("a platform test program linking the agent", {}, {},
             {"platform_net_tests": ("platform/net/tests", ["net", "app"])},
             "program platform_net_tests in platform/net/tests (platform stand-ins) links app, "
             "which is above it (agent program)"),
        ]
        for what, files, own, programs, expected in cases:
            with self.subTest(what):
                self.setUp()
                self.library("model", "win32-common/model", ["base"], {"CUAEntry.h": ""})
                self.library("net", "platform/net", [], {"InetKit.h": ""})
                for path, text in files.items():
                    self.write(path, text)
                for name, path in own.items():
                    self.libraries[name][2].add(path)
                self.assertEqual(check_layers.check(self.root, self.libraries, programs=programs), [expected])
        # What each may use passes.
        self.setUp()
        self.library("net", "platform/net", [], {"InetKit.h": ""})
        self.write("agent/app/Thread.cc", "#include <transfer/jobs/CJob.h>\n#include <vector>\n")
        self.libraries["app"][2].add("agent/app/Thread.cc")
        self.assertEqual(check_layers.check(self.root, self.libraries, programs={
            "platform_net_tests": ("platform/net/tests", ["net"]), "agent_app_tests": ("agent/app/tests", ["app"]),
            "bench_upload": ("bench/upload", ["app"])}), [])

    def test_benchmarks_are_checked_for_includes_through_dots(self):
        self.write("bench/upload/UploadBench.cpp", '#include "transfer/jobs/CJob.h"\n')
        self.assertEqual(self.problems(), [])
        self.write("bench/upload/UploadBench.cpp", '#include "../../win32-common/transfer/jobs/CJob.h"\n')
        self.assertIn('bench/upload/UploadBench.cpp includes ../../win32-common/transfer/jobs/CJob.h through ".."',
                      self.problems())

    def test_library_in_a_folder_without_layer_fails(self):
        self.library("stray", "win32-common/elsewhere", [], {"X.h": ""})
        found = self.problems()
        self.assertTrue(any("library stray" in p and "no layer" in p for p in found), found)

    def test_include_climbing_with_dots_fails(self):
        self.write("win32-common/transfer/jobs/CJob.cpp", '#include "../DovrelBase/cpp/Log.h"\n')
        self.libraries["jobs"][2].add("win32-common/transfer/jobs/CJob.cpp")
        found = self.problems()
        self.assertTrue(any("through \"..\"" in p for p in found), found)

    def test_an_include_through_a_macro_fails_in_libraries_tests_and_benchmarks(self):
        for path in ("win32-common/transfer/jobs/CJob.cpp", "win32-common/transfer/jobs/tests/CJobTest.cpp",
                     "bench/upload/UploadBench.cpp"):
            with self.subTest(path=path):
                self.write(path, '#define H "../DovrelBase/cpp/Log.h"\n#include H\n')
                self.assertIn(f"{path} includes through a macro (H): name the header", self.problems())
                self.write(path, '#include "DovrelBase/cpp/Log.h"\n#  include <vector>\n')
                self.assertEqual(self.problems(), [])

    def test_a_class_declared_ahead_from_a_higher_layer_fails(self):
        self.library("app", "agent/app", ["jobs"], {"Thread.h": "namespace app {\nclass Thread {};\n}\nclass Mgr {};\n"})
        cases = [
            ("class Mgr;\n", "declares class Mgr of app"),
            ("namespace app { class Thread; }\n", "declares class app::Thread of app"),
            ("template <typename T> struct Mgr;\n", "declares class Mgr of app"),
            # A friend and a class named in a declaration, in each scope and form.
            ("class Own {\n    friend class Mgr;\n};\n", "befriends class Mgr of app"),
            ("class Own {\n  public:\n    friend struct Mgr;\n};\n", "befriends class Mgr of app"),
            ("namespace jobs {\nclass Own {\n    friend class ::Mgr;\n};\n}\n", "befriends class Mgr of app"),
            ("void Peek(class Mgr* manager);\n", "names class Mgr of app"),
            ("void Peek(int n, class Mgr& manager) {\n}\n", "names class Mgr of app"),
            ("class Own {\n    void Peek(class Mgr* manager);\n};\n", "names class Mgr of app"),
            ("class Mgr* Make();\n", "names class Mgr of app"),
            ("std::vector<class Mgr*> managers;\n", "names class Mgr of app"),
            ("namespace app {\nvoid Peek(class Thread* thread);\n}\n", "names class app::Thread of app"),
            ("namespace app::inner {\nclass Own {\n    friend class Thread;\n};\n}\n",
             "befriends class app::Thread of app"),
            # The same forms for a class of the layer below, and what names no class, pass.
            ("class Own {\n    friend class Log;\n};\nvoid f(class Log* log);\nclass Log;\n", None),
            ("template <class Mgr, typename T = class Log>\nclass Box {\n    template <class Thread> void f();\n};\n"
             "enum class Mgr { A };\nenum class Thread : int;\nclass Own final : public Log {\n};\n", None),
        ]
        self.write("win32-common/DovrelBase/cpp/Log.h", "class Log {};\n")
        for text, problem in cases:
            with self.subTest(text=text):
                self.write("win32-common/transfer/jobs/CJob.h", text)
                found = self.problems()
                if problem is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(p.startswith("win32-common/transfer/jobs/CJob.h " + problem) for p in found),
                                    found)

    def test_a_test_class_with_a_real_class_name_fails_unless_in_its_own_namespace(self):
        self.write("win32-common/transfer/jobs/CJobQueue.h", "class CJobQueue {\n};\n")
        self.write("agent/app/tests/fake/Fakes.h", "class CJobQueue {\n};\n")
        found = check_layers.check_classes(self.root, self.libraries)
        self.assertTrue(any("class CJobQueue" in p for p in found), found)
        self.write("agent/app/tests/fake/Fakes.h", "namespace apptest {\nclass CJobQueue {\n};\n} // namespace apptest\n")
        self.assertEqual(check_layers.check_classes(self.root, self.libraries), [])

    def test_classes_of_one_name_in_test_sources_and_benchmarks_fail(self):
        self.write("win32-common/transfer/jobs/CJobQueue.h", "class CJobQueue {\n};\n")
        cases = [
            # (file, text, the class it repeats or None)
            ("agent/app/tests/QueueTest.cpp", "class CJobQueue {\n};\n", "CJobQueue"),
            ("bench/jobs/JobsBench.cpp", "class CJobQueue final {\n};\n", "CJobQueue"),
            ("agent/app/tests/QueueTest.cpp", "namespace {\nclass CJobQueue {\n};\n} // namespace\n", None),
            ("agent/app/tests/QueueTest.cpp", "TEST(Queue, Runs) {\n    struct CJobQueue {\n    };\n}\n", None),
        ]
        for path, text, repeated in cases:
            with self.subTest(path=path, text=text):
                self.write(path, text)
                found = check_layers.check_classes(self.root, self.libraries)
                os.remove(os.path.join(self.root, path))
                if repeated:
                    self.assertEqual(len(found), 1, found)
                    self.assertTrue(found[0].startswith(f"class {repeated} is defined in "), found)
                    self.assertIn(path, found[0])
                    self.assertIn("win32-common/transfer/jobs/CJobQueue.h", found[0])
                else:
                    self.assertEqual(found, [])
        self.write("agent/app/tests/OneTest.cpp", "namespace apptest {\nstruct Recorder {\n};\n}\n")
        self.write("agent/app/tests/TwoTest.cpp", "namespace apptest {\nstruct Recorder : Base {\n};\n}\n")
        self.assertEqual(check_layers.check_classes(self.root, self.libraries),
                         ["class apptest::Recorder is defined in agent/app/tests/OneTest.cpp and agent/app/tests/TwoTest.cpp"])


# The forms clang-format gives namespace blocks and classes, with the names the classes must get.
FWD = "namespace detail { struct Fwd; }\n"
CLASS_FORMS = [
    ("a short block before the class", FWD + "class Job {\n};\n", ["Job"]),
    ("a short block before a namespace",
     FWD + "namespace Tarvo::RuftManager {\nclass Job {\n};\n} // namespace Tarvo::RuftManager\n",
     ["Tarvo::RuftManager::Job"]),
    ("a block closed by a bare brace",
     "namespace platform {\nclass ChildWindow;\n}\nclass HostSession {\n};\n", ["HostSession"]),
    ("two blocks closed by bare braces",
     "namespace platform {\nstruct A;\n}\nnamespace platform::com {\nstruct B;\n}\n"
     "namespace platform::com {\nclass Variant {\n};\n} // namespace platform::com\n",
     ["platform::com::Variant"]),
    ("a brace closing the namespace after the class",
     "namespace platform::disc {\nclass CFileObject {\n};\n}\nclass After {\n};\n",
     ["platform::disc::CFileObject", "After"]),
    ("nested classes and a class of a template",
     "namespace a {\ntemplate <typename T>\nclass Box final : public Base<T> {\n  public:\n"
     "    struct Item {\n        int n{0};\n    };\n    void f() {\n        struct Local {};\n    }\n};\n}\n",
     ["a::Box", "a::Box::Item"]),
    ("braces in comments and strings",
     "// namespace x {\n/* } */\nconst char* s = \"}\";\nconst char c = '{';\n"
     "const char* r = R\"(namespace y { })\";\nnamespace z {\nclass Real {\n};\n}\n",
     ["z::Real"]),
    ("declarations, variables and enums are no classes",
     "class Fwd;\nstruct S s = {1};\nenum class Kind { A, B };\nstruct S* Make() {\n    return nullptr;\n}\n"
     "class Ok {\n};\n", ["Ok"]),
    ("an unnamed namespace is its file's own",
     "namespace {\nclass Hidden {\n};\n}\nclass Shown {\n};\n", ["Shown"]),
]


class ClassNames(unittest.TestCase):
    def test_each_form_gives_the_class_its_own_name(self):
        for title, text, names in CLASS_FORMS:
            with self.subTest(title):
                self.assertEqual(check_layers.defined_classes(text), names)

    def test_a_class_behind_a_short_block_named_like_anothers_fails(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in [
                ("platform/core/Planted.h",
                 FWD + "namespace Tarvo::RuftManager {\nclass Job {\n};\n} // namespace Tarvo::RuftManager\n"),
                ("win32-common/ruft/manager/Job.h",
                 "namespace platform {\nclass Fwd;\n}\n\nnamespace Tarvo::RuftManager {\nclass Job {\n};\n"
                 "} // namespace Tarvo::RuftManager\n"),
            ]:
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            libraries = {"platform_core": ("platform/core", [], set()),
                         "ruft_manager": ("win32-common/ruft/manager", ["platform_core"], set())}
            self.assertEqual(check_layers.check_classes(root, libraries),
                             ["class Tarvo::RuftManager::Job is defined in platform/core/Planted.h and "
                              "win32-common/ruft/manager/Job.h"])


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

    def test_a_function_of_a_class_behind_a_short_block_defined_below_fails(self):
        self.libraries = {"platform_core": ("platform/core", [], set()),
                          "ruft_manager": ("ruft/manager", ["platform_core"], set()),
                          "host": ("control/host", ["platform_core"], set())}
        self.write("ruft/manager/Job.h", "namespace platform {\nclass Fwd;\n}\n\nnamespace Tarvo::RuftManager {\n"
                   "class Job {\npublic:\n    void Planted();\n};\n} // namespace Tarvo::RuftManager\n")
        self.write("control/host/HostSession.h", "namespace platform {\nclass ChildWindow;\n}\nclass OpenDialogs;\n"
                   "class HostSession {\npublic:\n    void Planted();\n};\n")
        self.write("platform/core/Clock.h", "")
        archives = {
            "platform_core": self.archive("platform_core", '#include "ruft/manager/Job.h"\n'
                                          '#include "control/host/HostSession.h"\n'
                                          "void Tarvo::RuftManager::Job::Planted() {}\n"
                                          "void HostSession::Planted() {}\n"),
            "ruft_manager": self.archive("ruft_manager", "int unused;\n"),
            "host": self.archive("host", "int unused2;\n"),
        }
        found = check_layers.check_definitions(self.root, self.libraries, archives)
        self.assertEqual(len(found), 2, found)
        self.assertIn("Tarvo::RuftManager::Job::Planted()", found[0] + found[1])
        self.assertIn("HostSession::Planted()", found[0] + found[1])

    def test_a_function_of_a_library_not_declared_fails(self):
        # base <- jobs <- app: app uses a function of base, which only jobs declares.
        self.libraries = {"base": ("base", [], set()), "jobs": ("jobs", ["base"], set()),
                          "app": ("app", ["jobs"], set())}
        archives = {
            "base": self.archive("base", "int Log(int n) { return n; }\n"),
            "jobs": self.archive("jobs", "int Log(int n);\nint Run() { return Log(1); }\n"),
            "app": self.archive("app", "int Run();\nint Start() { return Run(); }\n"),
        }
        self.assertEqual(check_layers.check_undeclared_symbols(self.libraries, archives), [])
        archives["app"] = self.archive("app", "int Run();\nint Log(int n);\nint Start() { return Run() + Log(2); }\n")
        self.assertEqual(check_layers.check_undeclared_symbols(self.libraries, archives),
                         ["library app uses Log(int) of library base, which it does not declare"])

    def test_an_archive_not_built_or_not_readable_names_what_to_build(self):
        # A partly built tree: each check that reads archives ends with the library to build, never a
        # traceback.
        not_an_archive = os.path.join(self.root, "libmanager.a")
        with open(not_an_archive, "w") as f:
            f.write("not an archive\n")
        cases = [
            (os.path.join(self.root, "libmanager-missing.a"), "the library manager-missing is not built"),
            (os.path.join(self.root, "build", "manager", "libmanager.a"), "--target manager"),
            (not_an_archive, "nm could not read " + not_an_archive),
        ]
        for archive, words in cases:
            for check in (check_layers.check_definitions, lambda _root, libraries, archives:
                          check_layers.check_undeclared_symbols(libraries, archives)):
                with self.subTest(archive=archive, check=check):
                    archives = {"jobs": self.archive("jobs", '#include "jobs/Job.h"\n'), "manager": archive}
                    with self.assertRaises(SystemExit) as ended:
                        check(self.root, self.libraries, archives)
                    self.assertIn(words, str(ended.exception.code))
                    self.assertIn("cmake --build BUILD", str(ended.exception.code))

    def write(self, path, text):
        os.makedirs(os.path.dirname(os.path.join(self.root, path)), exist_ok=True)
        with open(os.path.join(self.root, path), "w") as f:
            f.write(text)

    def test_each_class_defined_in_its_own_library_passes(self):
        archives = {
            "jobs": self.archive("jobs", '#include "jobs/Job.h"\nbool Job::IsRunning() { return true; }\n'),
            "manager": self.archive("manager", '#include "manager/Manager.h"\nvoid Manager::Run() {}\n'),
        }
        self.assertEqual(check_layers.check_definitions(self.root, self.libraries, archives), [])


if __name__ == "__main__":
    unittest.main()
