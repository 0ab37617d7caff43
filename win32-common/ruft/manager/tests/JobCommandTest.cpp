// tvcp's argument vector and environment for each kind of job, the list files of locations, and
// where tvcp and the port file are found.
#include "ruft/TarvoParameters.h"
#include "ruft/manager/Environment.h"
#include "ruft/manager/Job.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/manager/tests/ManagerTestSupport.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace Tarvo::RuftManager;
using Args = std::vector<std::string>;

// Shares one tvcp location and two ready endpoints between the tests. The order in which the
// endpoints go into a Job sets the direction: local first gives --mode=send, remote first gives
// --mode=recv.
class JobCommandTest : public ::testing::Test {
protected:
    std::string Tvcp() const { return m_place.BinFolder() + "/tvcp"; }
    // The arguments between the tvcp path and the job id, which every job shares.
    Args Head(const std::string& id, const char* minRate = "-m0", const char* rate = "-l10000",
              const char* tcp = "-P22", const char* udp = "-O33001") const {
        // Order matters, because the tests compare whole vectors. 50000 is the first argument the
        // tests pass to BuildCmd, and the default parameters match what a plain XferParams
        // produces.
        return {Tvcp(), "-M50000", "-q", minRate, rate, tcp, udp, "-u" + id};
    }
    // Takes `a` by value, so the caller's vector stays as it is and the extended copy is returned.
    static Args Join(Args a, const Args& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    rufttest::TvcpPlace m_place;
    // The constructor takes the remote flag, host, user and password, in that order.
    LocationImpl m_local{false, "", "", ""};
    LocationImpl m_remote{true, "ruft.example.test", "radiology", "s3cret"};
};

TEST_F(JobCommandTest, PersistentUploadWithDefaults) {
    XferParams params;
    params.keepalive = true;
    Job job(m_local, m_remote, params, nullptr, "id-1", "");
    const TvcpCommand command = job.BuildCmd(50000, 0);
    // No paths were added, so no list option appears, and the last argument, the destination, is
    // empty because no destination root is set.
    EXPECT_EQ(command.arguments, Join(Head("id-1"), {"--keepalive", "--policy=fair", "-k2", "--mode=send",
                                                     "--host=ruft.example.test", "--user=radiology",
                                                     "--overwrite=diff", "--file-manifest=none", ""}));
    // The password travels in the environment and must not show up in the argument vector, which
    // other processes can often list.
    EXPECT_EQ(command.environment, Args{"TARVO_SCP_PASS=s3cret"});
    // The printed form has to keep the empty last argument visible, as a blank and two quotes;
    // those are the three characters compared.
    EXPECT_EQ(command.Text().substr(command.Text().size() - 3), " \"\"");
}

// A server that sends no RUFT parameters: tvcp runs with the defaults the agent brings.
TEST_F(JobCommandTest, PersistentUploadWithoutServerParameters) {
    std::unique_ptr<TarvoParameters> defaults(TarvoParameters::CreateDefault());
    XferParams params = *defaults->XferParams;
    params.keepalive = true;
    Job job(m_local, m_remote, params, nullptr, "id-0", "");
    // Unlike a plain XferParams, these defaults give a minimum rate of 5000, zero for the rate and
    // both ports, -k0 instead of -k2, and -p. The zeros are written out rather than left off.
    EXPECT_EQ(job.BuildCmd(50000, 0).arguments,
              Join(Head("id-0", "-m5000", "-l0", "-P0", "-O0"),
                   {"-p", "--keepalive", "--policy=fair", "-k0", "--mode=send", "--host=ruft.example.test",
                    "--user=radiology", "--overwrite=diff", "--file-manifest=none", ""}));
}

TEST_F(JobCommandTest, DownloadWithEveryOption) {
    // This is the one test with an IPv6 address as host, and the one whose expected arguments
    // contain -6. The address itself is passed on without brackets.
    LocationImpl source(true, "fe80::1", "radiology", "s3cret");
    XferParams p;
    p.keepalive = true;
    p.tcp_port = 2222;
    p.udp_port = 33002;
    p.target_rate = 45000;
    p.min_rate = 100;
    p.w_flag = true;
    p.encryption = 0;
    // Neither 7 here nor 9 for the k option has an argument of its own, so the expected list holds
    // no --policy and no -k.
    p.policy = 7;
    p.d_flag = true;
    p.k_option = 9;
    p.token = "tok";
    p.cookie = "cook";
    p.file_passphrase = "phrase";
    p.precalculate_job_size = true;
    p.L_option_path = "/var/log/tvcp";
    p.R_option_path = "/remote log";
    p.Z_option = 1400;
    // More than the command carries: 9000 is expected to come out as 1440.
    p.X_option = 9000;
    p.write_block_size = 65536;
    p.read_block_size = 32768;
    p.p_flag = true;
    p.preserve_uid = true;
    p.preserve_gid = true;
    p.skip_special_files = true;
    p.remove_empty_directories = true;
    p.remove_after_transfer = true;
    // Value 5 is expected as two settings in one -o argument, not in the --overwrite form of the
    // default.
    p.overwrite = 5;
    p.file_manifest = 1;
    p.file_manifest_path = "/manifests";
    p.retry_timeout = 30;
    // The blank in the second pattern must survive inside a single argument, and each pattern gets
    // its own -E.
    p.E_option_patterns = {"*.tmp", "core dump*"};
    p.src_base = "/base";
    p.destination_root = "/incoming";
    // The extra options arrive as one text and are split at the blank, so "--extra one" becomes
    // two arguments, placed before the destination.
    Job job(source, m_local, p, nullptr, "id-2", "--extra one");
    // The second argument, 2, shows up as -DD; the tests that pass 0 expect no such option.
    const TvcpCommand command = job.BuildCmd(50000, 2);
    EXPECT_EQ(command.arguments,
              Join(Head("id-2", "-m100", "-l45000", "-P2222", "-O33002"), {"--src-base=/base",
                                                                           "--preserve-file-owner-uid",
                                                                           "--preserve-file-owner-gid",
                                                                           "-p",
                                                                           "--keepalive",
                                                                           "--precalculate-job-size",
                                                                           "-T",
                                                                           "-d",
                                                                           "-w",
                                                                           "f",
                                                                           "-Z",
                                                                           "1400",
                                                                           "-X",
                                                                           "1440",
                                                                           "-G",
                                                                           "65536",
                                                                           "-g",
                                                                           "32768",
                                                                           "-DD",
                                                                           "--mode=recv",
                                                                           "--host=fe80::1",
                                                                           "--user=radiology",
                                                                           "--file-crypt=decrypt",
                                                                           "-6",
                                                                           "--skip-special-files",
                                                                           "--remove-after-transfer",
                                                                           "--remove-empty-directories",
                                                                           "-o",
                                                                           "Overwrite=diff,Overwrite=older",
                                                                           "--file-manifest=text",
                                                                           "--file-manifest-path=/manifests",
                                                                           "--retry-timeout",
                                                                           "30",
                                                                           "-E",
                                                                           "*.tmp",
                                                                           "-E",
                                                                           "core dump*",
                                                                           "-L",
                                                                           "/var/log/tvcp",
                                                                           "-R",
                                                                           "/remote log",
                                                                           "--extra",
                                                                           "one",
                                                                           "/incoming"}));
    // Pins the order of the four secrets as well. The passphrase leaves just --file-crypt=decrypt
    // among the arguments, decrypt because this job receives.
    EXPECT_EQ(command.environment, (Args{"TARVO_SCP_PASS=s3cret", "TARVO_SCP_COOKIE=cook",
                                         "TARVO_SCP_TOKEN=tok", "TARVO_SCP_FILEPASS=phrase"}));
    // The job's copy keeps the lowered value.
    const Args again = job.BuildCmd(50000, 0).arguments;
    const auto option = std::find(again.begin(), again.end(), "-X");
    // An assertion that stops the test, since the next line reads the element after the option.
    ASSERT_NE(option, again.end());
    EXPECT_EQ(*(option + 1), "1440");
}

// The numbers set here have no option, so the shared head is followed by the mode, host and user
// alone, plus the crypt option from the passphrase. That one is encrypt, because this job sends.
TEST_F(JobCommandTest, ValuesOutsideTheTablesAddNothing) {
    XferParams p;
    p.policy = 7;
    p.k_option = 9;
    p.overwrite = 0;
    p.file_manifest = 3;
    p.file_passphrase = "phrase";
    LocationImpl local(false, "", "", "");
    Job job(local, m_remote, p, nullptr, "id-3", "");
    const Args arguments = job.BuildCmd(50000, 0).arguments;
    EXPECT_EQ(arguments, Join(Head("id-3"), {"--mode=send", "--host=ruft.example.test", "--user=radiology",
                                             "--file-crypt=encrypt", ""}));
}

TEST_F(JobCommandTest, PathsTravelInAPrivateListFileThatTheJobDeletes) {
    LocationImpl source(false, "", "", "");
    // Added out of order, with one source repeated and one empty. The list file has /a before /b,
    // keeps A1 from the first of the equal sources and has no line for the empty one.
    source.AddPathPair("/b/2.dat", "B2");
    source.AddPathPair("/a/1.dat", "A1");
    source.AddPathPair("/a/1.dat", "ignored");
    source.AddPathPair("", "x");
    LocationImpl destination(true, "ruft.example.test", "radiology", "");
    // Of the two destination paths just one, /y, is expected as the last argument.
    destination.AddPath("/z");
    destination.AddPath("/y");
    std::string listFile;
    {
        // The inner scope ends the job before the check below that the file is gone; the path is
        // copied out first because the command ends with it.
        Job job(source, destination, XferParams{}, nullptr, "id-4", "");
        const TvcpCommand command = job.BuildCmd(50000, 0);
        // The size is unsigned, so subtracting 2 from a shorter vector would wrap around and index
        // far outside it.
        ASSERT_GE(command.arguments.size(), 2u);
        const std::string& list = command.arguments[command.arguments.size() - 2];
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The rest of the name differs from run to run.
        ASSERT_EQ(list.rfind("--file-pair-list=" + (m_place / "tmp/tvcp-list-"), 0), 0u) << list;
        listFile = list.substr(std::string("--file-pair-list=").size());
        EXPECT_EQ(testsupport::ReadText(listFile), "/a/1.dat\nA1\n/b/2.dat\nB2\n");
        struct stat info {};
        ASSERT_EQ(::stat(listFile.c_str(), &info), 0);
        // The mask drops the file type bits; 0600 leaves reading and writing to the owner.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(command.arguments.back(), "/y");
        // This destination has an empty password, which must add no variable at all rather than
        // one with an empty value.
        EXPECT_TRUE(command.environment.empty());
    }
    EXPECT_FALSE(fs::exists(listFile));

    // One path without a partner turns the whole list into plain sources: the option becomes
    // --file-list, and A1 and B2 no longer appear.
    source.AddPath("/c/3.dat");
    Job single(source, destination, XferParams{}, nullptr, "id-5", "");
    const Args arguments = single.BuildCmd(50000, 0).arguments;
    const std::string& list = arguments[arguments.size() - 2];
    ASSERT_EQ(list.rfind("--file-list=", 0), 0u) << list;
    // 12 is the length of "--file-list=", so what remains is the path of the file.
    EXPECT_EQ(testsupport::ReadText(list.substr(12)), "/a/1.dat\n/b/2.dat\n/c/3.dat\n");
}

TEST_F(JobCommandTest, ListFileFolderIsTheLastOfTempTmpAndTmpdirThatIsSet) {
    // Only the TMP folder is created. TEMP names one that does not exist, so a lookup that
    // preferred TEMP could not produce the expected path.
    const std::string tmp = m_place / "from-tmp";
    fs::create_directories(tmp);
    ::setenv("TEMP", (m_place / "from-temp").c_str(), 1);
    ::setenv("TMP", tmp.c_str(), 1);
    ::unsetenv("TMPDIR");
    LocationImpl source(false, "", "", "");
    source.AddPath("/a");
    const std::string argument = source.GetListArg();
    ::unsetenv("TEMP");
    ::unsetenv("TMP");
    EXPECT_EQ(argument.rfind("--file-list=" + tmp + "/tvcp-list-", 0), 0u) << argument;
    // Removes this list file before the same location is asked for another one below.
    source.DeleteListFile();

    // A location without paths yields an empty argument and no list file.
    LocationImpl empty(false, "", "", "");
    EXPECT_EQ(empty.GetListArg(), "");
    EXPECT_TRUE(empty.ListFile().empty());

    ::setenv("TMPDIR", (m_place / "missing").c_str(), 1);
    try {
        // The expected message still shows the XXXXXX pattern, as no file was created to fill it
        // in. Reaching the next line means nothing was thrown.
        source.GetListArg();
        FAIL() << "a list file in a missing folder";
    } catch (const Exception& e) {
        EXPECT_EQ(e.GetMessage(), "Unable to create temp file (" + (m_place / "missing") +
                                      "/tvcp-list-XXXXXX.tmp) for transfer, transfer aborted.");
    }
}

// Server values (host, user, destination root) reach tvcp as arguments of their own; a control
// character or a destination that tvcp would read as an option is refused.
TEST_F(JobCommandTest, RefusesValuesThatCouldSmuggleOptions) {
    struct Case {
        const char* name;
        LocationImpl remote;
        std::string destinationRoot;
    };
    const Case cases[] = {
        {"line feed in the host", LocationImpl(true, "host\n--mode=recv", "u", "p"), ""},
        {"escape in the user", LocationImpl(true, "host", "u\x1b[2J", "p"), ""},
        {"carriage return in the root", LocationImpl(true, "host", "u", "p"), "/in\r"},
        {"root that is an option", LocationImpl(true, "host", "u", "p"), "--remove-after-transfer"},
    };
    for (const Case& c : cases) {
        XferParams params;
        params.destination_root = c.destinationRoot;
        // Construction takes such values without complaint; the refusal is expected from BuildCmd,
        // so only that call stands inside the check.
        Job job(m_local, c.remote, params, nullptr, "id-6", "");
        EXPECT_THROW(job.BuildCmd(50000, 0), ValidationException) << c.name;
    }
    // Quotes and blanks are plain characters of one argument.
    LocationImpl quoted(true, "host", "user\" --mode=recv \"", "p");
    Job job(m_local, quoted, XferParams{}, nullptr, "id-7", "");
    const Args arguments = job.BuildCmd(50000, 0).arguments;
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--user=user\" --mode=recv \""), arguments.end());
    // The job sends, so an element equal to --mode=recv could come only from the user name having
    // been split.
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--mode=recv"), 0);
}

TEST_F(JobCommandTest, TvcpIsFoundOnlyInAbsolutePathEntries) {
    // A tvcp in the working folder and in a relative entry would receive the password.
    const std::string work = m_place / "work";
    const std::string absolute = m_place / "abs/dir";
    // Each folder gets an executable tvcp, so a lookup that followed the empty, dot or relative
    // entry would find one and fail the test instead of passing by chance.
    for (const std::string& folder : {work, work + "/rel", absolute}) {
        fs::create_directories(folder);
        testsupport::WriteText(folder + "/tvcp", "#!/bin/sh\n");
        ::chmod((folder + "/tvcp").c_str(), 0755);
    }
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    const std::string saved = std::getenv("PATH");
    const fs::path before = fs::current_path();
    // An empty entry, "." and "rel" are resolved against the working folder, so it has to be the
    // one that holds those copies.
    fs::current_path(work);
    // The doubled slash after the absolute folder must not show in the path that is found.
    const std::string path = ":.:rel:" + absolute + "//:/usr/bin";
    ::setenv("PATH", path.c_str(), 1);
    // Needed after each change of PATH, so that the next lookup searches again instead of
    // repeating an earlier answer.
    Environment::ForgetPaths();
    EXPECT_EQ(Environment::GetRuft2TvcpPath(), absolute + "/tvcp");
    // The search must leave the variable whole; splitting its text in place would cut it at the
    // first colon.
    EXPECT_EQ(std::string(std::getenv("PATH")), path);

    ::setenv("PATH", ":.:rel", 1);
    Environment::ForgetPaths();
    EXPECT_EQ(Environment::GetRuft2TvcpPath(), std::nullopt);
    // The folder and PATH are process-wide, so both are put back for the tests that follow; the
    // last check confirms that the fixture's tvcp is found again.
    fs::current_path(before);
    ::setenv("PATH", saved.c_str(), 1);
    Environment::ForgetPaths();
    EXPECT_EQ(Environment::GetRuft2TvcpPath(), Tvcp());
}

TEST_F(JobCommandTest, PortFileLiesTwoFoldersAboveTvcp) {
    const std::optional<std::string> path = GetPortFilePath();
    ASSERT_TRUE(path);
    // The folder is escaped before it joins the pattern, so "a.b" becomes "a\.b" and its dot
    // matches just a dot. The name ends in a part without dots, a number and .optport.
    const std::regex form(
        std::regex_replace(m_place / "opt", std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"(/var/run/tarvo/ruftmgr\.[^.]+\.[0-9]+\.optport)");
    EXPECT_TRUE(std::regex_match(*path, form)) << *path;
    // Asking again must give the same path, so repeated callers agree on one file.
    EXPECT_EQ(GetPortFilePath(), path);
}

} // namespace
