// The driver bench (scoaudio ks) and --trace, through the real executable:
// the statuses and bytes a driver developer reads, the port's reasons for a
// refusal, faults that land where they are aimed, and a teardown that stays
// clean after each of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace {

using Json = nlohmann::json;

using tool_test::ReadAll;
using tool_test::Result;

// Runs the real tool in a temporary folder made for the test, which holds the captured output and
// whatever input, registry and picture files the test names there. Tests look at the exit code and
// at the text in the returned Result, either directly through Run or as parsed JSON through
// RunJson.
class Ks : public testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "scoaudio-ks-XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
        // dir_ holds the real path afterwards. A failed assertion in SetUp keeps the test body
        // from running without a folder.
        ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    }

    Result Run(std::vector<std::string> args) {
        // The two paths are the same for every run of a test, so a test that compares runs
        // compares the texts in their Results and not the files.
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        return tool_test::Wait(tool_test::Start(dir_, std::move(args), -1, out, err), out, err);
    }

    // Adds --json to its own copy of the arguments, checks the exit code and returns the parsed
    // answer. The teardown is checked here too, so a test that expects exit code 1 still demands
    // that the refused step left nothing behind. The checks are EXPECTs because a fatal ASSERT
    // cannot be used in a function that returns a value.
    Json RunJson(std::vector<std::string> args, int expectedCode) {
        args.push_back("--json");
        Result r = Run(args);
        EXPECT_EQ(r.code, expectedCode) << r.out << r.err;
        // With exceptions turned off by the last argument, bad JSON comes back as a discarded
        // value, which the next check reports together with the output.
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        EXPECT_TRUE(j["teardown"]["clean"].get<bool>()) << r.out;
        return j;
    }

    std::string dir_;
};

// One command line and what it must lead to. StepsShowTheStatusTheBytesAndTheReason looks for the
// texts in stdout, WrongStepsAreUsageErrors looks for them in stderr.
struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> shown; // each must be in stdout
};

// Each step's answer as the developer reads it: status name, bytes, reason.
TEST_F(Ks, StepsShowTheStatusTheBytesAndTheReason) {
    // One refused step makes the exit code 1 even when later steps succeed, as in the cases that
    // end with an open pin. The positions follow from 16 bytes per millisecond: 100 ms give 1600,
    // 20 ms give 320 captured bytes, and two waits of 30 ms around the surprise removal give 960,
    // so the stream moved on after it. A property may be named or numbered: the mute set as MUTE
    // is read back as id 13.
    const Case cases[] = {
        {"a node property read",
         {"ks", "prop", "Topology", "get", "Audio", "VOLUMELEVEL", "node=5", "channel=0"},
         0,
         {"STATUS_SUCCESS (0x00000000)", "4 bytes out: 00 00 00 00  (LONG 0, 0 dB)"}},
        {"a set read back",
         {"ks", "prop", "Topology", "set", "Audio", "MUTE", "node=6", "channel=0",
          "data=01 00 00 00", "prop", "Topology", "get", "Audio", "13", "node=6", "channel=0"},
         0,
         {"4 bytes in: 01 00 00 00", "4 bytes out: 01 00 00 00"}},
        {"an id the set lacks",
         {"ks", "prop", "Topology", "get", "Audio", "99", "node=5"},
         1,
         {"STATUS_NOT_FOUND (0xC0000225): KSPROPSETID_Audio id 99: no item of that id in the set"}},
        {"a node the filter lacks",
         {"ks", "prop", "Wave", "get", "Audio", "VOLUMELEVEL", "node=99"},
         1,
         {"STATUS_INVALID_DEVICE_REQUEST", "node 99 of 2 in filter \"Wave\""}},
        {"a format of the wrong channels",
         {"ks", "pin", "Wave", "2", "rate=44100", "channels=2"},
         1,
         {"44100 Hz, 2 ch", "STATUS_UNSUCCESSFUL (0xC0000001): the driver's own answer"}},
        {"raw format bytes too short",
         {"ks", "pin", "Wave", "2", "format=0011"},
         1,
         {"STATUS_INVALID_PARAMETER", "data format of 2 bytes"}},
        {"a second render pin",
         {"ks", "pin", "Wave", "2", "pin", "Wave", "2"},
         1,
         {"pin 2 open (render)", "STATUS_DEVICE_BUSY", "MaxFilterInstanceCount 1"}},
        {"a bad block align, refused by the driver",
         {"ks", "pin", "Wave", "2", "align=3"},
         1,
         {"block align 3", "STATUS_UNSUCCESSFUL (0xC0000001): the driver's own answer"}},
        {"the states by hand, then time",
         {"ks", "pin", "Wave", "2", "state", "acquire", "pause", "run", "wait", "100"},
         0,
         {"KSSTATE_STOP -> KSSTATE_ACQUIRE: STATUS_SUCCESS",
          "KSSTATE_PAUSE -> KSSTATE_RUN: STATUS_SUCCESS", "KSSTATE_RUN, position 1600"}},
        {"power down and up mid-stream",
         {"ks", "pin", "Wave", "0", "state", "run", "power", "D3", "power", "D0", "wait", "20"},
         0,
         {"the device is in D3", "the device is in D0", "320 bytes captured"}},
        {"surprise removal mid-stream: the pin stays and is still serviced, requests fail",
         {"ks",   "pin",      "Wave", "2",     "state", "run",    "wait",
          "30",   "remove",   "wait", "30",    "state", "pause",  "run",
          "prop", "Topology", "get",  "Audio", "MUTE",  "node=6", "channel=0"},
         1,
         {"surprise-removed; it stays, with both filters and 1 open pin",
          "KSSTATE_RUN, position 960 (STATUS_SUCCESS), 7 service passes",
          "KSSTATE_PAUSE -> KSSTATE_RUN: STATUS_DEVICE_REMOVED",
          "property: the filter's device was stopped or removed", "teardown: clean"}},
        {"a stop refused, a removal, a start that meets a fault, then one that does not",
         {"ks",    "pin",   "Wave",  "2",    "state",          "run",     "pnp", "stop",  "remove",
          "pnp",   "start", "close", "fail", "call=PcNewPort", "count=1", "pnp", "start", "pnp",
          "start", "pin",   "Wave",  "2"},
         1,
         {"STATUS_UNSUCCESSFUL (0xC0000001): stop: the port refuses the query-stop",
          "waits for its open pins to close", "STATUS_INSUFFICIENT_RESOURCES",
          "both filters are open again", "pin 2 open (render)"}},
        {"counts read as people write them: one service pass",
         {"ks", "pin", "Wave", "2", "state", "run", "wait", "1"},
         0,
         {"KSSTATE_RUN, position 16 (STATUS_SUCCESS), 1 service pass, 640 bytes of silence"}},
        {"a step on a pin that was refused",
         {"ks", "pin", "Wave", "2", "channels=2", "state", "run"},
         1,
         {"skipped: no pin is open"}},
        {"requests on the filters after a start that failed are refused, and the bench goes on",
         {"ks",    "remove", "fail",   "call=PcNewPort", "count=1",
          "pnp",   "start",  "prop",   "Topology",       "get",
          "Audio", "MUTE",   "node=6", "channel=0",      "pin",
          "Wave",  "2",      "pnp",    "start",          "pin",
          "Wave",  "2"},
         1,
         {"STATUS_INVALID_DEVICE_STATE (0xC0000184): the filter \"Topology\" is not open",
          "STATUS_INVALID_DEVICE_STATE (0xC0000184): the filter \"Wave\" is not open",
          "both filters are open again", "pin 2 open (render)"}},
    };
    // Every case is a separate run of the tool, so no pin, fault or power state carries over to
    // the next. The EXPECTs let the remaining cases run after one fails, and c.what tells which
    // one it was.
    for (const Case& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out << r.err;
        for (const std::string& s : c.shown)
            EXPECT_NE(r.out.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.out;
        // This holds for the cases with exit code 1 as well: a refusal must not cost the clean
        // teardown.
        EXPECT_NE(r.out.find("teardown: clean"), std::string::npos) << c.what << "\n" << r.out;
    }
}

// Words the bench does not know give exit code 2 and a message on stderr, as against the 1 of a
// step that was understood and then refused. Each case pins down the part of the message that
// names the wrong word or the rule it breaks.
TEST_F(Ks, WrongStepsAreUsageErrors) {
    // The two hex cases fail for different reasons: 0g has a character that is no hex digit, while
    // 010 has valid digits but three of them, which do not pair up into bytes.
    const Case cases[] = {
        {"no step", {"ks"}, 2, {"at least one step"}},
        {"no step word first", {"ks", "Wave", "2"}, 2, {"'Wave' is no step"}},
        {"no such filter", {"ks", "pin", "Mixer", "0"}, 2, {"no filter 'Mixer'"}},
        {"bad hex",
         {"ks", "prop", "Topology", "set", "Audio", "MUTE", "node=6", "data=0g"},
         2,
         {"not hex bytes"}},
        {"odd hex",
         {"ks", "prop", "Topology", "set", "Audio", "MUTE", "node=6", "data=010"},
         2,
         {"odd number"}},
        {"no such verb", {"ks", "prop", "Topology", "put", "Audio", "MUTE"}, 2, {"no verb 'put'"}},
        {"no such set",
         {"ks", "prop", "Topology", "get", "Video", "1"},
         2,
         {"no property set 'Video'"}},
        {"no such state", {"ks", "pin", "Wave", "2", "state", "go"}, 2, {"no pin state 'go'"}},
        {"no such power state", {"ks", "power", "D5"}, 2, {"no power state 'D5'"}},
        {"no such pnp request", {"ks", "pnp", "eject"}, 2, {"pnp takes stop or start"}},
        {"no such fault site", {"ks", "fail", "site=Disk"}, 2, {"no fault site 'Disk'"}},
        {"two fault kinds", {"ks", "fail", "nth=1", "call=PcNewPort"}, 2, {"give one of"}},
        {"a share past 100", {"ks", "lowres", "150"}, 2, {"no share from 0 to 100"}},
        {"an unknown setting", {"ks", "pin", "Wave", "2", "speed=3"}, 2, {"no setting 'speed='"}},
    };
    for (const Case& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out << r.err;
        for (const std::string& s : c.shown)
            EXPECT_NE(r.err.find(s), std::string::npos) << c.what << ": " << s << "\n" << r.err;
    }
}

// The steps' words are all read before the device starts: a bad word in a
// late step stops the bench with nothing done (no step shown, no device
// started, under --json only the error), and the error names the step.
TEST_F(Ks, ABadWordInALaterStepStopsTheBenchBeforeAnyStepRuns) {
    // Valid steps that go before the bad one in every case. Had the bench worked through its steps
    // one at a time, these would have opened a pin and left text in stdout before the bad word was
    // met.
    const std::vector<std::string> good = {"pin", "Wave", "2", "state", "run", "wait", "10"};
    // The codes differ by the kind of mistake: an unknown word or a share out of range expects 2,
    // while a number that cannot be read (abc) or is too large (99999999999) expects 1. Each
    // message also quotes the step as it was typed, so that it can be found in a long command
    // line.
    const struct {
        std::vector<std::string> bad;
        int code;
        std::string message;
    } cases[] = {
        {{"state", "go"}, 2, "step 'state go': no pin state 'go'"},
        {{"prop", "Topology", "get", "Video", "1"},
         2,
         "step 'prop Topology get Video 1': no property set 'Video'"},
        {{"prop", "Topology", "get", "Audio", "abc"}, 1, "step 'prop Topology get Audio abc'"},
        {{"wait", "99999999999"}, 1, "for step 'wait 99999999999': MS is out of range"},
        {{"pin", "Mixer", "0"}, 2, "step 'pin Mixer 0': no filter 'Mixer'"},
        {{"fail", "site=Disk"}, 2, "step 'fail site=Disk': no fault site 'Disk'"},
        {{"power", "D5"}, 2, "step 'power D5': no power state 'D5'"},
        {{"lowres", "150"}, 2, "step 'lowres 150': '150' is no share"},
        {{"close", "2"}, 2, "step 'close 2': close takes nothing"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"ks"};
        args.insert(args.end(), good.begin(), good.end());
        args.insert(args.end(), c.bad.begin(), c.bad.end());
        // The trace is what makes the check for StartDevice below mean something: without it, a
        // device that did start would leave no such line in stderr either.
        args.push_back("--trace");
        Result r = Run(args);
        EXPECT_EQ(r.code, c.code) << c.message << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message; // no step ran
        EXPECT_EQ(r.err.find("StartDevice"), std::string::npos) << c.message << "\n" << r.err;
        // The same command is run again with --json added, and the error is now expected in stdout
        // as JSON.
        args.push_back("--json");
        r = Run(args);
        EXPECT_EQ(r.code, c.code) << c.message;
        Json j = Json::parse(r.out, nullptr, false);
        // This must be an ASSERT: looking up a key in a discarded value would throw instead of
        // reporting the output.
        ASSERT_FALSE(j.is_discarded()) << r.out;
        // A single member means that the error stands alone, with no list of steps and no teardown
        // beside it.
        EXPECT_EQ(j.size(), 1u) << r.out;
        EXPECT_NE(j["error"]["message"].get<std::string>().find(c.message), std::string::npos)
            << r.out;
    }
}

// The JSON gives what the text shows: the pin's state after a wait, the
// device's power state after a power request.
TEST_F(Ks, JsonStepsTellWhatTheTextTells) {
    // Steps are numbered from 0 in the order given: the pin is 0, its state 1, the wait 2 and the
    // power request 3.
    Json j = RunJson({"ks", "pin", "Wave", "2", "state", "pause", "wait", "10", "power", "D2"}, 0);
    EXPECT_EQ(j["steps"][2]["state"], "KSSTATE_PAUSE") << j["steps"][2];
    EXPECT_EQ(j["steps"][3]["power_state"], "D2") << j["steps"][3];
}

// The JSON gives the bytes the request carried, as the text does: the data
// cut or padded to the value buffer's size=.
TEST_F(Ks, BytesInAreTheBytesTheRequestCarried) {
    // The first set pads one byte to four, 01 to 01 00 00 00. The second cuts five bytes to four,
    // 0000faff00 to 00 00 fa ff, which read as a little-endian LONG is 0xFFFA0000, or -6 dB in
    // 16.16 fixed point (-6 * 65536).
    Json j =
        RunJson({"ks",     "prop",      "Topology",    "set",    "Audio",     "MUTE",
                 "node=6", "channel=0", "data=01",     "size=4", "prop",      "Topology",
                 "set",    "Audio",     "VOLUMELEVEL", "node=5", "channel=0", "data=0000faff00",
                 "size=4", "prop",      "Topology",    "get",    "Audio",     "MUTE",
                 "node=6", "channel=0"},
                0);
    EXPECT_EQ(j["steps"][0]["bytes_in"], "01 00 00 00") << j["steps"][0];
    EXPECT_EQ(j["steps"][1]["bytes_in"], "00 00 fa ff") << j["steps"][1];
    // A get has no data to carry in, so the mute shows up only among the bytes that came out.
    EXPECT_EQ(j["steps"][2]["bytes_in"], "") << j["steps"][2];
    EXPECT_EQ(j["steps"][2]["bytes_out"], "01 00 00 00") << j["steps"][2];
    Result r = Run({"ks", "prop", "Topology", "set", "Audio", "MUTE", "node=6", "channel=0",
                    "data=01", "size=4"});
    EXPECT_NE(r.out.find("4 bytes in: 01 00 00 00"), std::string::npos) << r.out;
}

// A fault lands on the call it names and nowhere else; the driver unwinds
// it with nothing left in the pool (the teardown's check would stop the run).
TEST_F(Ks, FaultsLandWhereAimedAndTheDriverUnwindsThem) {
    // The fail step is itself step 0, so the two pins are steps 1 and 2. With count=1 the first
    // pin uses up the fault and the second opens, yet the exit code is 1 because one step failed.
    Json j = RunJson({"ks", "fail", "call=ExAllocatePoolWithTag", "count=1", "pin", "Wave", "2",
                      "pin", "Wave", "2"},
                     1);
    EXPECT_EQ(j["steps"][1]["status"], "STATUS_INSUFFICIENT_RESOURCES");
    EXPECT_EQ(j["steps"][2]["status"], "STATUS_SUCCESS"); // the fault was spent
    EXPECT_EQ(j["injected_failures"], 1);

    // A fault can also be aimed at a kind of call by its site, here on the way to opening the
    // capture pin.
    j = RunJson({"ks", "fail", "site=HeadsetCall", "pin", "Wave", "0"}, 1);
    EXPECT_EQ(j["steps"][1]["status"], "STATUS_INSUFFICIENT_RESOURCES");

    // skip=5 lets five matching allocations through before one would fail. As the pin never gets
    // that far, it opens and the exit code is 0.
    j = RunJson({"ks", "fail", "tag=Scoa", "skip=5", "pin", "Wave", "2"}, 0); // the pin needs fewer
    EXPECT_EQ(j["injected_failures"], 0);
    // A fault that never fires (a call the run does not make, a misspelt
    // name) is said to have failed nothing.
    for (const char* aim : {"tag=Scoa", "call=ExAllocatePool"}) {
        // A fault that was armed but never reached is no error, so the code stays 0, and the
        // message is what tells the developer that the aim was off.
        Result r = Run({"ks", "fail", aim, "skip=5", "pin", "Wave", "2"});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("injected no failure: no armed fault was reached"), std::string::npos)
            << aim << "\n"
            << r.out;
    }
    // With no fault armed, the output does not mention injection at all.
    EXPECT_EQ(Run({"ks", "pin", "Wave", "2"}).out.find("injected"), std::string::npos);

    // The Nth call, for each N until the creation and the run make no more:
    // each failure is unwound cleanly (RunJson checks the teardown), and
    // past the last call nothing fails.
    int n = 1;
    // If the run makes ten calls that can fail, n = 1 to 10 each fail one of them and n = 11 fails
    // none, which ends the loop. The bound of 60 keeps the test finite should that point never
    // come.
    for (; n < 60; ++n) {
        // Run is used instead of RunJson because the exit code is not known beforehand: it is 0 or
        // 1 depending on whether the Nth call was reached. The state and the wait bring the calls
        // made while streaming into the count.
        Result r = Run({"ks", "fail", "nth=" + std::to_string(n), "pin", "Wave", "2", "state",
                        "run", "wait", "20", "--json"});
        Json k = Json::parse(r.out, nullptr, false);
        ASSERT_FALSE(k.is_discarded()) << n << r.out << r.err;
        EXPECT_TRUE(k["teardown"]["clean"].get<bool>()) << n;
        if (k["injected_failures"] == 0) {
            EXPECT_EQ(r.code, 0) << n;
            break;
        }
        // A failure that was injected has to reach the user through the exit code, whichever call
        // it hit.
        EXPECT_EQ(r.code, 1) << n << r.out;
    }
    // Leaving the loop at n > 3 proves that at least three different calls were failed, so the
    // sweep was not empty. n < 60 proves that it ended at a run without a failure and not at the
    // bound.
    EXPECT_GT(n, 3);
    EXPECT_LT(n, 60);
}

// Random failures are only useful if they can be repeated, so two runs with the same share and
// seed must print the same text. The ends of the scale need no luck: a share of 100 fails the pin
// and a share of 0 injects nothing.
TEST_F(Ks, LowResourcesFailsTheSameCallsForTheSameSeed) {
    std::vector<std::string> steps = {"ks",    "lowres", "40",   "seed=3", "pin",   "Wave", "2",
                                      "close", "pin",    "Wave", "0",      "close", "pin",  "Wave",
                                      "2",     "close",  "pin",  "Wave",   "0"};
    // Equal output alone would also hold for two runs in which nothing failed, so the check for an
    // insufficient-resources status makes sure that the 40 percent share did hit something.
    Result a = Run(steps), b = Run(steps);
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out.find("STATUS_INSUFFICIENT_RESOURCES"), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("teardown: clean"), std::string::npos) << a.out;
    Json all = RunJson({"ks", "lowres", "100%", "pin", "Wave", "2"}, 1);
    EXPECT_EQ(all["steps"][1]["status"], "STATUS_INSUFFICIENT_RESOURCES");
    Json none = RunJson({"ks", "lowres", "0", "pin", "Wave", "2"}, 0);
    EXPECT_EQ(none["injected_failures"], 0);
}

// --trace shows the calls with arguments and results, on every command.
TEST_F(Ks, TraceShowsThePlatformCallsWithTheirResults) {
    // The order matters: the property read and the render stream run before the fault is armed and
    // must succeed, and nth=1 then hits the first call that the capture pin makes. That one
    // failure accounts for the exit code of 1.
    Result r =
        Run({"ks", "prop", "Topology", "get", "Audio", "VOLUMELEVEL", "node=5", "channel=0", "pin",
             "Wave", "2", "state", "run", "fail", "nth=1", "pin", "Wave", "0", "--trace"});
    EXPECT_EQ(r.code, 1) << r.err;
    // The trace goes to stderr and leaves stdout to the steps' answers. VOLUMELEVEL appears as id
    // 4, its number in the audio property set. RUN is entered from PAUSE although the command
    // names only run, so the bench passes through the states in between. The pool type expected
    // depends on whether the build is 64-bit.
    for (const char* s :
         {"pnp: StartDevice -> STATUS_SUCCESS",
          "property GET KSPROPSETID_Audio id 4 on node 5, instance 8 bytes, value 4 bytes -> "
          "STATUS_SUCCESS, 4 bytes",
          "IMiniportWaveCyclic::NewStream(render) -> STATUS_SUCCESS",
          "IMiniportWaveCyclicStream::SetState(KSSTATE_RUN) from KSSTATE_PAUSE -> STATUS_SUCCESS",
          "#1 IoBuildDeviceIoControlRequest [IrpBuild] -> FAILED (injected)",
          sizeof(void*) == 8 ? "ExAllocatePoolWithTag(NonPagedPoolNx, "
                             : "ExAllocatePoolWithTag(NonPagedPool, ",
          "ExFreePool(pool block tag 'Scoa'", "pnp: RemoveDevice -> STATUS_SUCCESS"})
        EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err.substr(0, 4000);

    std::string wav = dir_ + "/in.raw";
    // 1600 zero bytes are 800 samples of silence, 100 ms at 8000 Hz.
    std::ofstream(wav, std::ios::binary) << std::string(1600, '\0');
    // The trace works on an ordinary command too. The registry file lies in the test's folder, so
    // the run neither reads nor changes settings kept elsewhere.
    r = Run({"play", wav, "--trace", "--registry", dir_ + "/driver.reg"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("NewStream(render) -> STATUS_SUCCESS"), std::string::npos)
        << r.err.substr(0, 3000);
    EXPECT_NE(r.err.find("SetState(KSSTATE_STOP) from KSSTATE_ACQUIRE"), std::string::npos);
    // The same command without --trace is the counter-check: the call lines must come from the
    // option and not from the command.
    Result quiet = Run({"play", wav, "--registry", dir_ + "/driver.reg"});
    EXPECT_EQ(quiet.err.find("NewStream"), std::string::npos) << quiet.err;
}

// On the shipped image the trace shows every platform call the driver
// makes, as the loader's import thunk sees it: the routine, the arguments as
// the driver pushed them and the result.
TEST_F(Ks, TraceOnTheImageShowsEveryImportCallWithItsArguments) {
    // The path is fixed when the test is built. Opening the file shows whether the image was built
    // as well, and the test is skipped where it was not.
    const std::string image = SCOAUDIO_IMAGE;
    if (!std::ifstream(image))
        GTEST_SKIP() << "no cross-built image at " << image;
    Result r =
        Run({"ks", "--driver", image, "--trace", "pin", "Wave", "2", "state", "run", "wait", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The image is of this build's word size. The x64 one takes its spin
    // lock from the kernel and reads the clock in line (no call to trace).
    const bool x64 = sizeof(void*) == 8;
    // The names carry the exporting module, and two of them depend on the word size: the 32-bit
    // image takes its spin lock from hal.dll and calls KeQueryInterruptTime. DbgPrint is expected
    // with its format string and an ellipsis in place of the variable arguments.
    for (const char* s :
         {"portcls.sys!PcAddAdapterDevice(",
          "ntoskrnl.exe!IoBuildDeviceIoControlRequest(0x22202C, ",
          x64 ? "ntoskrnl.exe!KeAcquireSpinLockRaiseToDpc(" : "hal.dll!KfAcquireSpinLock(",
          "ntoskrnl.exe!KeSetTimerEx(",
          x64 ? "ntoskrnl.exe!KeReleaseSpinLock(" : "ntoskrnl.exe!KeQueryInterruptTime() -> 0x",
          "ntoskrnl.exe!DbgPrint(\"  Volume[%d][%d] = %x %x \", ...) -> 0x0"})
        EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err.substr(0, 3000);
    // The summary must name the image, which shows that the run used it and not the driver's
    // sources.
    EXPECT_NE(r.out.find("driver: scoaudio.sys image (" + image + ")"), std::string::npos) << r.out;
}

// --plot draws the run with gnuplot into the file named, of the type its
// name says; a plot that cannot be made stops the command before the run.
TEST_F(Ks, PlotDrawsTheRunIntoTheFileNamed) {
    if (::access("/usr/bin/gnuplot", X_OK) != 0)
        GTEST_SKIP() << "gnuplot (gnuplot-nox) is not installed";
    std::string raw = dir_ + "/in.raw", reg = dir_ + "/driver.reg";
    std::string tone;
    // One second of a 440 Hz tone with a peak of 8000, written as 16-bit samples with the low byte
    // first, 16000 bytes in all.
    for (int i = 0; i < 8000; ++i) {
        int16_t v = static_cast<int16_t>(8000 * std::sin(i * 2 * M_PI * 440 / 8000));
        tone += static_cast<char>(v & 0xFF);
        tone += static_cast<char>((v >> 8) & 0xFF);
    }
    std::ofstream(raw, std::ios::binary) << tone;
    // magic is what the file must begin with, and inside lists texts that must appear in it. The
    // PNG case lists none, since its labels are pixels and cannot be searched for. In the play
    // case, a master level of -6 dB gives a gain of 224/1024, which is 20 * log10(0.21875), or
    // -13.2 dB: the step table does not follow the dB value itself.
    struct PlotCase {
        std::vector<std::string> args;
        std::string file;
        std::string magic;
        std::vector<std::string> inside;
    } cases[] = {
        {{"play", raw, "--master-volume", "-6"},
         "play.svg",
         "<?xml",
         {"Waveform", "played (to the render pin)", "the headset's speaker got", "Position error",
          "step table", "master -6.0 dB -> gain 224/1024 (-13.2 dB)"}},
        {{"call", raw, "--mic", "echo"},
         "call.svg",
         "<?xml",
         {"the headset's microphone gave", "the capture pin delivered", "render pin",
          "capture pin"}},
        {{"record", "--seconds", "0.5", "--mic", "tone:440"},
         "record.svg",
         "<?xml",
         {"the headset's microphone gave", "the capture pin delivered"}},
        {{"record", "--seconds", "0.5"}, "record.png", "\x89PNG", {}},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--plot");
        args.push_back(dir_ + "/" + c.file);
        args.push_back("--registry");
        args.push_back(reg);
        Result r = Run(args);
        EXPECT_EQ(r.code, 0) << c.file << r.err;
        std::string picture = ReadAll(dir_ + "/" + c.file);
        // rfind with a start position of 0 can match only at the beginning, so this is a
        // starts-with test.
        EXPECT_EQ(picture.rfind(c.magic, 0), 0u) << c.file;
        for (const auto& s : c.inside)
            EXPECT_NE(picture.find(s), std::string::npos) << c.file << ": " << s;
    }
    // An ending that is neither .svg nor .png is a usage error with code 2. A good name in a
    // folder that does not exist is an ordinary failure with code 1.
    Result r = Run({"play", raw, "--plot", dir_ + "/p.jpg", "--registry", reg});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(".svg or .png"), std::string::npos) << r.err;
    r = Run({"play", raw, "--plot", dir_ + "/missing/p.svg", "--registry", reg});
    EXPECT_EQ(r.code, 1) << r.err;
}

// The names in the picture's titles come from outside (an input file's
// name): a line break in one must not end gnuplot's string and start a
// command of its own.
TEST_F(Ks, PlotTitlesCannotCarryGnuplotCommands) {
    if (::access("/usr/bin/gnuplot", X_OK) != 0)
        GTEST_SKIP() << "gnuplot (gnuplot-nox) is not installed";
    // Put into a gnuplot string as it is, the line break would leave the middle line standing as a
    // command of its own, and that command would create a file called injected.
    const std::string name = "a\nsystem \"touch injected\"\nb.raw";
    std::ofstream(dir_ + "/" + name, std::ios::binary) << std::string(1600, '\0');
    // gnuplot runs where the tool does: in the test's folder.
    char here[4096];
    // The working directory belongs to the whole test process, so it is remembered here and put
    // back once both runs are done.
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // The name reaches the picture by two ways, as the file played and as the microphone's source.
    // It is given without a folder so that it arrives in the title just as written.
    Result r = Run({"play", name, "--plot", "p.svg", "--registry", "driver.reg"});
    Result rec = Run({"record", "--mic", name, "--plot", "r.svg", "--registry", "driver.reg"});
    // The directory is restored before the results are checked, so that a failed expectation
    // cannot leave later tests in the wrong folder.
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(rec.code, 0) << rec.err;
    // access gives 0 for a file that exists, so any other value means that the command was not
    // run.
    EXPECT_NE(::access((dir_ + "/injected").c_str(), F_OK), 0) << "gnuplot ran the file's name";
    // Both pictures must exist as well. Otherwise the missing file could simply mean that gnuplot
    // never got as far as the title.
    EXPECT_EQ(ReadAll(dir_ + "/p.svg").rfind("<?xml", 0), 0u);
    EXPECT_EQ(ReadAll(dir_ + "/r.svg").rfind("<?xml", 0), 0u);
}

// describe --dot draws exactly the filters' connections; the nodes none of
// them joins stand apart with the note, every control shows its value.
TEST_F(Ks, DotGraphShowsValuesALegendAndTheNodesOnNoPath) {
    std::string reg = dir_ + "/driver.reg";
    // The level is stored by one run of the tool and read by the next through the registry file
    // they share. It is an ASSERT because the -6 dB label expected further down depends on it.
    ASSERT_EQ(Run({"mixer", "set", "master", "-6", "--registry", reg}).code, 0);
    Result r = Run({"describe", "--dot", "--registry", reg});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string& g = r.out;
    // Drawn edges: every line with "->" that is not the legend's or an invisible one.
    std::vector<std::string> edges;
    std::istringstream lines(g);
    for (std::string line; std::getline(lines, line);) {
        // The arrow alone does not mark an edge: a control's label contains one too, as in "-6 dB
        // -> gain 224/1024", and the test for [shape= drops those node lines.
        if (line.find(" -> ") == std::string::npos ||
            line.find("style=invis") != std::string::npos ||
            line.find("legend_") != std::string::npos || line.find("[shape=") != std::string::npos)
            continue;
        // Attributes are cut off from " [" on. A line without any is kept whole, which is why the
        // edges inside a filter end in a semicolon below and the two that join the filters do not.
        edges.push_back(line.substr(0, line.find(" [")));
    }
    // The lists are compared as wholes, so an extra edge, a missing one or a changed order fails
    // the test. The last two entries are the links between the filters, one for recording and one
    // for playback.
    const std::vector<std::string> expected = {"    \"Wave_pin1\" -> \"Wave_node0\";",
                                               "    \"Wave_node0\" -> \"Wave_pin0\";",
                                               "    \"Wave_pin2\" -> \"Wave_node1\";",
                                               "    \"Wave_node1\" -> \"Wave_pin3\";",
                                               "    \"Topology_pin0\" -> \"Topology_node0\";",
                                               "    \"Topology_node0\" -> \"Topology_node4\";",
                                               "    \"Topology_node4\" -> \"Topology_node5\";",
                                               "    \"Topology_node5\" -> \"Topology_pin2\";",
                                               "    \"Topology_pin1\" -> \"Topology_node2\";",
                                               "    \"Topology_node2\" -> \"Topology_pin3\";",
                                               "  \"Topology_pin3\" -> \"Wave_pin1\"",
                                               "  \"Wave_pin3\" -> \"Topology_pin0\""};
    EXPECT_EQ(edges, expected) << g;
    // The three mutes and the multiplexer, apart, after the note.
    size_t apart = g.find("On no connection path");
    ASSERT_NE(apart, std::string::npos) << g;
    // The quote and bracket after the name pick out the line that declares the node. On an edge
    // the name is followed by an arrow or a semicolon instead.
    for (const char* n :
         {"Topology_node1\" [", "Topology_node3\" [", "Topology_node6\" [", "Topology_node7\" ["})
        EXPECT_GT(g.find(n), apart) << n;
    // Nodes that lie on a path have to be declared before the note. A node that is not found at
    // all gives npos, the largest value, and fails here as well.
    for (const char* n : {"Topology_node0\" [", "Topology_node2\" [", "Topology_node5\" ["})
        EXPECT_LT(g.find(n), apart) << n;
    // The doubled backslash puts a backslash and an n into the text, which is how DOT writes a
    // line break inside a label. A level of 0 dB is unity gain, 1024/1024.
    for (const char* v : {"MASTER_VOLUME\\nnow: -6 dB -> gain 224/1024 (-13.2 dB)",
                          "MIC_VOLUME\\nnow: 0 dB -> gain 1024/1024", "MASTER_MUTE\\nnow: off",
                          "RECORDING_SOURCE\\nnow: source 2", "label=\"Legend\""})
        EXPECT_NE(g.find(v), std::string::npos) << v << "\n" << g;
}

} // namespace
