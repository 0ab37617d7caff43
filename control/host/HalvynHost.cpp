// halvyn-host: stands in for the web browser that hosts the control. It creates the control by
// its ProgID, gives it the page's PARAMs, shows it, runs a script of commands and prints the
// control's events, message boxes and answers, one line each.
//
//   halvyn-host [--progid ID] [--params FILE] [--size WxH] [--script FILE|-] [--answer WORD]...
//               [--pick FOLDER]... [--png FILE] [--record FILE] [--timeout SECONDS]
//
// Script commands (one per line; "#" starts a comment):
//   set NAME VALUE    put a property (NAME, the type library's name, or #DISPID)
//   get NAME          print "PROPERTY NAME=\"value\""
//   call NAME         call a method (ProxyHostLoaded or #8)
//   paint             repaint the control now
//   list              print the control's child controls
//   click ID|"TEXT"   click a child control by its id or its text
//   check ID ROW COL  tick a list's check box, clicking it unless it is ticked already (ROW -1:
//                     the column's header box, which ticks every row)
//   uncheck ID ROW COL  untick it the same way
//   dblclick ID ROW   double-click a list row
//   scroll ID ROW [COL]  scroll a list so that ROW is its top row and COL its first column
//                     (as far as they go)
//   type ID TEXT      set an edit field's text
//   answer WORD       queue a message-box answer (ok, cancel, yes, no, retry, abort, ignore)
//   pick [FOLDER]     queue the folder picker's answer (no FOLDER: cancel); without queued
//                     answers the picker asks on the terminal
//   send MSG W L      send a window message to the control's window
//   wait-event NAME   handle messages until the control fires NAME
//   wait-text TEXT    handle messages until a text the control drew at its last paint holds TEXT
//   png FILE          write a PNG of the control's window
//   record FILE       write the display list of the last frame
//   clipboard         print the clipboard's text ("CLIPBOARD " and one line of it per line)
//   echo TEXT         print TEXT
//   close             let go of the control
//
// The agent's progress messages to the control's window are printed as "MESSAGE 1090 W L". When
// standard output and standard error are one terminal, the programs the control starts write to
// it through the host, so that each line of the host starts on a line of its own, not at the end
// of the agent's progress line.
// The script is read on a thread of its own: while the next line has not come (a terminal, a
// pipe, a FIFO) the host handles the control's messages as a browser would. While a modal window
// of the control is open (the series picker after "dblclick"), the lines that come run inside its
// loop: "list" shows its controls after a "DIALOG" line, "click"/"check" reach them first ("click
// 1" is OK, "click 2" Cancel). A modal window left open with no line coming for --timeout
// seconds is closed and fails the script; Ctrl-C and SIGTERM close it too.
//
// Exit status: 0 when the control was created and every command succeeded, 1 otherwise, 2 for a
// bad command line, 130 after Ctrl-C.
#include "control/host/HostSession.h"
#include "control/host/SharedTerminal.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>

namespace {

constexpr const char* kUsage =
    "usage: halvyn-host [--progid ID] [--params FILE] [--size WxH] [--script FILE|-] [--answer WORD]...\n"
    "                   [--pick FOLDER]... [--png FILE] [--record FILE] [--timeout SECONDS]\n"
    "Hosts the browser control as a web page would: creates it by its ProgID (HALVYN.HalvynCtrl),\n"
    "gives it the page's PARAMs (FILE of name=value lines), shows it at WxH (640x480), runs the\n"
    "script's commands (FILE, or - for standard input) and prints its events and message boxes.\n"
    "  --answer WORD     the next message box's answer (ok, cancel, yes, no, retry, abort, ignore)\n"
    "  --pick FOLDER     the folder picker's next answer\n"
    "  --png FILE        a picture of the control's window at the end\n"
    "  --record FILE     the display list of its last paint\n"
    "  --timeout SECONDS the longest a wait of the script takes (30)\n"
    "  -h, --help        this text\n"
    "Exit status: 0 when every command succeeded, 1 otherwise, 2 for a bad command line, 130 after\n"
    "Ctrl-C.\n";

// A bad command line: what is wrong, then the usage, on standard error.
int Refuse(const std::string& what) {
    std::cerr << "halvyn-host: " << what << "\n" << kUsage;
    return 2;
}

void OnInterrupt(int) {
    HostSession::Interrupted() = true;
}

} // namespace

int main(int argc, char** argv) {
    std::string progId = "HALVYN.HalvynCtrl";
    std::string paramsFile;
    std::string scriptFile;
    std::string pngFile;
    std::string recordFile;
    std::vector<std::string> answers;
    std::vector<std::string> folders;
    int width = 640;
    int height = 480;
    int timeoutSeconds = 30;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        if (option == "-h" || option == "--help") {
            std::cout << kUsage;
            return 0;
        }
        static const std::set<std::string> kOptions = {"--progid", "--params",  "--script",
                                                       "--png",    "--record",  "--answer",
                                                       "--pick",   "--timeout", "--size"};
        if (!kOptions.count(option))
            return Refuse("unknown option <" + option + ">");
        if (index + 1 >= argc)
            return Refuse(option + " needs a value");
        const std::string value = argv[++index];
        if (option == "--progid") {
            progId = value;
        } else if (option == "--params") {
            paramsFile = value;
        } else if (option == "--script") {
            scriptFile = value;
        } else if (option == "--png") {
            pngFile = value;
        } else if (option == "--record") {
            recordFile = value;
        } else if (option == "--answer") {
            answers.push_back(value);
        } else if (option == "--pick") {
            folders.push_back(value);
        } else if (option == "--timeout") {
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || seconds < 0 || seconds > 86400)
                return Refuse("--timeout takes a number of seconds (0 to 86400), not <" + value + ">");
            timeoutSeconds = static_cast<int>(seconds);
        } else if (std::sscanf(value.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
            return Refuse("--size takes WIDTHxHEIGHT, not <" + value + ">");
        }
    }
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    // On a terminal shared with the agent the control starts, the host's lines start on lines of
    // their own, never at the end of the agent's progress line.
    const std::unique_ptr<SharedTerminal> terminal = SharedTerminal::Start();

    HostSession session(std::cout, std::cerr);
    if (timeoutSeconds > 0)
        session.SetTimeout(std::chrono::seconds(timeoutSeconds));
    for (const std::string& answer : answers) {
        if (!session.Run("answer " + answer))
            return 2;
    }
    for (const std::string& folder : folders)
        session.QueueFolder(folder);
    ParamBag params;
    if (!paramsFile.empty()) {
        if (const Outcome loaded = params.LoadFile(paramsFile); !loaded) {
            std::cerr << "halvyn-host: " << loaded.Words() << std::endl;
            return 1;
        }
    }
    if (!session.Open(progId, paramsFile.empty() ? nullptr : &params, width, height))
        return HostSession::Interrupted() ? 130 : 1;

    bool succeeded = true;
    if (!scriptFile.empty())
        succeeded = session.RunScript(scriptFile);
    if (succeeded && !pngFile.empty())
        succeeded = session.WritePng(pngFile);
    if (succeeded && !recordFile.empty())
        succeeded = session.WriteRecord(recordFile);
    session.Close();
    if (HostSession::Interrupted())
        return 130;
    return succeeded ? 0 : 1;
}
