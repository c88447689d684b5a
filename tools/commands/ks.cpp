/*
 * Runs a small step language against the simulated device, for trying requests and faults by hand.
 * The argument words are grouped into Step records, which pass through KsBench twice: first
 * through a bench with no device that only reads the words, then, once the session is up, through
 * one that acts on them. Both passes use the same handlers, so each handler must finish its
 * parsing before it touches the device. The handlers share a stack of open pins, a flag for
 * refusals and a JSON list of results. At the end the faults are cleared, the pins closed and the
 * session shut down, in that order.
 */
#include "commands/ks.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "portcls/portcls_model.h"
#include "session.h"
#include "reg_file.h"
#include "registry_bridge.h"
#include "report.h"
#include "sco_audio.h"

namespace scoaudio {

// The step words and their settings are described here by hand. A change to a handler's AllowOnly
// list, ranges or defaults has to be carried into this text as well.
const CommandInfo kKsCommand{
    "ks",
    "the driver bench: raw properties, any pin format, pin states, power, removal, faults",
    "STEP [STEP ...] [--trace] [--json]",
    "Start the device, then run the STEPs on it in order, as a driver developer does on a test "
    "machine\n"
    "with a kernel-streaming inspector, and tear it down with the pool check. Each step prints "
    "the\n"
    "request, the status the driver or the port answered (with the port's reason when it refused) "
    "and\n"
    "the bytes that came back.",
    "Steps (each begins with its word; FILTER is Wave or Topology):\n"
    "  prop FILTER get|set|basic SET ID [node=N] [channel=C] [instance=HEX] [data=HEX] [size=N]\n"
    "        a property request; SET is Audio, General, Pin, Topology, Connection (or "
    "KSPROPSETID_...,\n"
    "        or {GUID}); ID a number or VOLUMELEVEL, MUTE, MUX_SOURCE, CPU_RESOURCES, COMPONENTID; "
    "no\n"
    "        node= addresses the filter; channel= adds the channel instance data; data= the value "
    "bytes\n"
    "        sent (set), size= the value buffer (default: the data's size, or 4; basic: 256)\n"
    "  pin FILTER ID [rate=HZ] [channels=N] [bits=N] [align=N] [byterate=N] [tag=N] [size=N] "
    "[format=HEX]\n"
    "        create a pin with a PCM format (default 8000 Hz, 1 channel, 16 bits), fields "
    "overridden, or\n"
    "        the whole KSDATAFORMAT as raw bytes; it becomes the current pin\n"
    "  state STATE...   stop, acquire, pause, run, in turn on the current pin (a jump, stop to "
    "run,\n"
    "                   walks the states between, as the port does)\n"
    "  wait MS          let MS milliseconds of device time pass (the render pin plays silence)\n"
    "  close            close the current pin\n"
    "  power D0|D1|D2|D3  a device power request (running pins pause below D0, run again at "
    "D0)\n"
    "  remove           a surprise removal: the device and the open pins stay until the pins "
    "close\n"
    "                   (close), then the device is removed\n"
    "  pnp stop|start   a plug-and-play stop (the port refuses it for this device), or a start "
    "(the\n"
    "                   device added again if it was removed); with a fail step before it, the\n"
    "                   driver's start meets the fault\n"
    "  fail nth=N | call=NAME | site=SITE | tag=TAG [skip=K] [count=C]\n"
    "        make the Nth fallible platform call from here fail, or the calls of that name (e.g.\n"
    "        ExAllocatePoolWithTag, IoBuildDeviceIoControlRequest, PcNewPort), site "
    "(PoolAllocation,\n"
    "        IrpBuild, RegistryOpen, RegistryQuery, RegistryWrite, DeviceCreate, PortClsCall,\n"
    "        HeadsetCall) or pool tag, after skipping K of them, C times (default all)\n"
    "  lowres PERCENT [seed=S]  low resources: that share of pool allocations and request "
    "builds\n"
    "        fails, at random from the seed (default 1), the same ones for the same seed\n"
    "Every step's words are read before the device starts: a wrong one stops the bench before any\n"
    "step runs. Bytes are hex, spaces and commas ignored (\"00000000\" or \"00 00 fa ff\"). The "
    "faults are\n"
    "cleared before the teardown. The registry file is read (--registry) but never written. The "
    "exit\n"
    "status is 1 when a request was refused, 0 when all succeeded; 3 when the driver stopped the "
    "model.",
    {},
    "  scoaudio ks prop Topology get Audio VOLUMELEVEL node=5 channel=0\n"
    "  scoaudio ks prop Topology set Audio MUTE node=6 channel=0 data=01000000\n"
    "  scoaudio ks pin Wave 2 rate=44100 channels=2\n"
    "  scoaudio ks pin Wave 2 state acquire pause run wait 100 remove\n"
    "  scoaudio ks fail call=ExAllocatePoolWithTag pin Wave 2\n"
    "  scoaudio ks lowres 20 seed=7 pin Wave 0 state run wait 500 --trace\n"
    "  scoaudio ks pin Wave 2 state run remove wait 30 close fail call=PcNewPort count=1 pnp start "
    "pnp start\n",
};

namespace {

// A new step word goes here, into the chain in KsBench::Run and into the error text of ParseSteps.
// A word listed here but absent from Run would be accepted and do nothing.
const char* const kStepWords[] = {"prop",  "pin",    "state", "wait", "close",
                                  "power", "remove", "pnp",   "fail", "lowres"};

// The match is case-sensitive, and that matters: in "prop Wave get Pin 0" the set name Pin stays
// an argument, while a lower-case pin would begin a new step.
bool IsStepWord(const std::string& w) {
    for (const char* s : kStepWords)
        if (w == s)
            return true;
    return false;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 0x7F.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One step as typed, split but not yet interpreted; the handlers turn the words into numbers and
// names. The order of plain words carries meaning, while settings are looked up by key.
struct Step {
    std::string word;
    std::vector<std::string> plain;                         // words without '='
    std::vector<std::pair<std::string, std::string>> named; // key=value
    std::string text;                                       // as typed

    // When a key is given twice, the first one counts. A null result means the key is absent,
    // while "key=" gives a pointer to an empty string, so callers can tell the two apart. The
    // pointer leads into this Step and lasts as long as its list is unchanged.
    const std::string* Get(const std::string& key) const {
        for (const auto& kv : named)
            if (kv.first == key)
                return &kv.second;
        return nullptr;
    }
    // Refuses a misspelt setting instead of ignoring it. An empty list refuses every setting,
    // which is how steps such as wait and close use it.
    void AllowOnly(std::initializer_list<const char*> keys) const {
        for (const auto& kv : named) {
            bool ok = false;
            for (const char* k : keys)
                ok = ok || kv.first == k;
            if (!ok)
                throw UsageError("step '" + text + "': no setting '" + kv.first + "=' for " + word);
        }
    }
    // The range applies to a typed value only; the default is returned unchecked, so a caller may
    // pass one that lies outside lo and hi.
    long long Number(const std::string& key, long long lo, long long hi,
                     long long otherwise) const {
        const std::string* v = Get(key);
        if (!v)
            return otherwise;
        return ParseInteger(*v, "step '" + text + "': " + key + "=", lo, hi);
    }
};

// Each step word opens a new Step and the words after it belong to that step. "pin Wave 2
// rate=44100 state run" gives a pin step with plain words Wave and 2 and one setting, then a state
// step with the plain word run.
std::vector<Step> ParseSteps(const std::vector<std::string>& words) {
    std::vector<Step> steps;
    for (const std::string& w : words) {
        if (IsStepWord(w)) {
            steps.push_back(Step{w, {}, {}, w});
            continue;
        }
        if (steps.empty())
            throw UsageError(
                "'" + w +
                "' is no step: a step begins with prop, pin, state, wait, close, power, remove, "
                "pnp, fail or lowres");
        Step& s = steps.back();
        s.text += " " + w;
        // The split is at the first '=', so a value may contain more of them. Keys are lower-cased
        // and values kept as typed: "Rate=44100" becomes rate and 44100. A word that starts with
        // '=' has no key and counts as plain.
        size_t eq = w.find('=');
        if (eq != std::string::npos && eq > 0)
            s.named.push_back({Lower(w.substr(0, eq)), w.substr(eq + 1)});
        else
            s.plain.push_back(w);
    }
    return steps;
}

// Collects the digits first and pairs them afterwards, so separators may stand anywhere: "0 1" is
// the one byte 01, and "00 00 fa ff" is four bytes. Empty text gives an empty vector.
std::vector<uint8_t> ParseHex(const std::string& text, const std::string& what) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw UsageError(what + ": '" + text +
                             "' is not hex bytes (e.g. 01000000 or \"01 00 00 00\")");
        digits += c;
    }
    if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)
        digits = digits.substr(2);
    // Checked on the digits without their separators. An odd count such as "abc" would leave it
    // unclear which byte has lost a digit.
    if (digits.size() % 2 != 0)
        throw UsageError(what + ": '" + text + "' has an odd number of hex digits");
    std::vector<uint8_t> bytes;
    // stoul cannot fail here, since each pair consists of two characters already checked as hex
    // digits.
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Writes two digits a byte with a space between: 01 and ff give "01 ff". With size 0 the data
// pointer is not read, so an empty vector's pointer is fine.
std::string HexBytes(const uint8_t* data, size_t size) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        if (i)
            s += ' ';
        s += buf;
    }
    return s;
}

// Takes a known name in any case, with or without the KSPROPSETID_ prefix, or a GUID in braces.
// Names are tried first; text that fits neither form is a usage error.
GUID ParseSet(const std::string& text) {
    struct Named {
        const char* name;
        const GUID* guid;
    };
    static const Named sets[] = {{"audio", &KSPROPSETID_Audio},
                                 {"general", &KSPROPSETID_General},
                                 {"pin", &KSPROPSETID_Pin},
                                 {"topology", &KSPROPSETID_Topology},
                                 {"connection", &KSPROPSETID_Connection}};
    std::string t = Lower(text);
    // 12 is the length of "kspropsetid_", so KSPROPSETID_Audio is looked up as "audio".
    if (t.rfind("kspropsetid_", 0) == 0)
        t = t.substr(12);
    for (const auto& s : sets)
        if (t == s.name)
            return *s.guid;
    // A braced GUID has 32 digits, 4 hyphens and 2 braces, 38 characters. The closing brace is
    // tested here because sscanf counts conversions and would still report 11 if it were absent.
    if (text.size() == 38 && text[0] == '{' && text[37] == '}') {
        GUID g{};
        unsigned d[11];
        if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1],
                        &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10]) == 11) {
            g.Data1 = d[0];
            g.Data2 = static_cast<USHORT>(d[1]);
            g.Data3 = static_cast<USHORT>(d[2]);
            // The last eight values are single bytes and keep their written order; the first three
            // fields are whole numbers.
            for (int i = 0; i < 8; ++i)
                g.Data4[i] = static_cast<UCHAR>(d[3 + i]);
            return g;
        }
    }
    throw UsageError("no property set '" + text +
                     "': Audio, General, Pin, Topology, Connection, or {GUID}");
}

// The name is resolved without regard to the property set, so MUTE gives the same number whichever
// set the step names. That lets a step send an id to a set it does not belong to and see the
// answer.
ULONG ParseId(const std::string& text) {
    struct Named {
        const char* name;
        ULONG id;
    };
    static const Named ids[] = {{"volumelevel", KSPROPERTY_AUDIO_VOLUMELEVEL},
                                {"mute", KSPROPERTY_AUDIO_MUTE},
                                {"mux_source", KSPROPERTY_AUDIO_MUX_SOURCE},
                                {"cpu_resources", KSPROPERTY_AUDIO_CPU_RESOURCES},
                                {"componentid", KSPROPERTY_GENERAL_COMPONENTID}};
    std::string t = Lower(text);
    // KSPROPERTY_AUDIO_MUTE is cut to "mute" here, so the long and the short name find the same
    // entry.
    for (const char* prefix : {"ksproperty_audio_", "ksproperty_general_"})
        if (t.rfind(prefix, 0) == 0)
            t = t.substr(std::strlen(prefix));
    for (const auto& n : ids)
        if (t == n.name)
            return n.id;
    // The original text goes to the number parser, so an error quotes what was typed and not the
    // shortened form.
    return static_cast<ULONG>(ParseInteger(text, "property id '" + text + "'", 0, 0xFFFFFFFFll));
}

// Accepts the short name or the KSSTATE_ form, in any case: KSSTATE_RUN and run are the same.
// State calls it once just to check the words and again to act on them.
KSSTATE ParseState(const std::string& text) {
    std::string t = Lower(text);
    if (t.rfind("ksstate_", 0) == 0)
        t = t.substr(8);
    if (t == "stop")
        return KSSTATE_STOP;
    if (t == "acquire")
        return KSSTATE_ACQUIRE;
    if (t == "pause")
        return KSSTATE_PAUSE;
    if (t == "run")
        return KSSTATE_RUN;
    throw UsageError("no pin state '" + text + "': stop, acquire, pause or run");
}

km::FaultSite ParseSite(const std::string& text) {
    // The loop depends on the sites being numbered without gaps from 0 and on HeadsetCall being
    // the last. A site added after it would not be found until this bound is moved.
    for (int i = 0; i <= static_cast<int>(km::FaultSite::HeadsetCall); ++i) {
        auto site = static_cast<km::FaultSite>(i);
        if (Lower(text) == Lower(km::FaultSiteName(site)))
            return site;
    }
    throw UsageError("no fault site '" + text +
                     "': PoolAllocation, IrpBuild, RegistryOpen, RegistryQuery, "
                     "RegistryWrite, DeviceCreate, PortClsCall or HeadsetCall");
}

// Runs steps in one of two modes. Each handler reads and checks its words, returns if the bench is
// only checking, and then acts. A new handler has to keep that order: in checking mode there is no
// session, and anything done earlier would happen before the device starts.
class KsBench {
public:
    // The session is borrowed, not owned, and has to outlive the bench and the pins it holds.
    KsBench(Session& session, bool json) : session_(&session), json_(json) {}

    // Every step's words are read before any step runs: a bad one stops the
    // bench with nothing done, and the error names its step.
    static void Check(const std::vector<Step>& steps) {
        // A separate bench makes the check, so no pins, results or flags carry over into the real
        // run.
        KsBench checker;
        for (const Step& s : steps) {
            try {
                checker.Run(s);
            } catch (const UsageError& e) {
                // Each error is rethrown as its own type, so that a caller can still tell a usage
                // error from a tool error.
                throw UsageError(NamingStep(s, e.what()));
            } catch (const ToolError& e) {
                throw ToolError(NamingStep(s, e.what()));
            }
        }
    }

    // Picks the handler by the step's word and hands it the JSON object to fill. ParseSteps lets
    // through only words from kStepWords, so the chain needs no final else.
    void Run(const Step& s) {
        if (!checking_ && !json_)
            std::printf("> %s\n", s.text.c_str());
        std::fflush(stdout); // before the trace of the step, on stderr
        Json j;
        j["step"] = s.text;
        if (s.word == "prop")
            Prop(s, j);
        else if (s.word == "pin")
            Pin(s, j);
        else if (s.word == "state")
            State(s, j);
        else if (s.word == "wait")
            Wait(s, j);
        else if (s.word == "close")
            Close(s, j);
        else if (s.word == "power")
            Power(s, j);
        else if (s.word == "remove")
            Remove(s, j);
        else if (s.word == "pnp")
            Pnp(s, j);
        else if (s.word == "fail")
            Fail(s, j);
        else if (s.word == "lowres")
            LowResources(s, j);
        if (checking_)
            return;
        // Reached only if the handler returned normally. A step that throws leaves no entry, while
        // a refused or skipped one does.
        results_.push_back(j);
        std::fflush(stdout);
    }

    // Pins are closed before the device goes, as a client's handles are.
    void ClosePins() { pins_.clear(); }
    // The flag is never reset, so one refused request early on decides the exit status even if all
    // later steps succeed.
    bool AnyRefused() const { return refused_; }
    bool AnyArmed() const { return armed_; }
    const Json& Results() const { return results_; }

private:
    // A bench that only reads the steps' words: it has no device, and each
    // step returns once its words are read, before it would act.
    KsBench() : session_(nullptr), json_(true), checking_(true) {}

    // Some errors already carry the step's text, such as those from AllowOnly, and others do not,
    // such as those from ParseSet. The search keeps the name from appearing twice.
    static std::string NamingStep(const Step& s, const std::string& message) {
        const std::string lead = "step '" + s.text + "'";
        return message.find(lead) != std::string::npos ? message : lead + ": " + message;
    }

    // The status line every request prints: the name, the code, and the
    // model's reason when it refused.
    void Answer(NTSTATUS status, Json& j, const std::string& lead = "",
                const std::string& reason = "") {
        j["status"] = portcls::StatusText(status);
        // NTSTATUS is signed, so a failure code such as 0xC0000001 would appear in the JSON as a
        // negative number without the cast.
        j["status_code"] = static_cast<uint32_t>(status);
        // A reason given by the caller wins over the model's last error. Since that error is read
        // here, Answer has to be called straight after the request it reports, before another
        // request is made.
        std::string why = NT_SUCCESS(status) ? "" : reason.empty() ? portcls::LastError() : reason;
        // The model leaves no reason when the failure came from the driver.
        if (!NT_SUCCESS(status) && why.empty())
            why = "the driver's own answer";
        // The key is present on success too, as null, so a reader of the JSON need not test for
        // it.
        j["reason"] = why.empty() ? Json(nullptr) : Json(why);
        if (!NT_SUCCESS(status))
            refused_ = true;
        if (!json_) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
            std::printf("  %s%s (%s)%s\n", lead.c_str(), portcls::StatusText(status).c_str(), code,
                        why.empty() ? "" : (": " + why).c_str());
        }
    }

    // Tests the checking flag because Pin describes its format while still reading words; without
    // the test that line could appear before the device starts.
    void Say(const std::string& line) {
        if (!checking_ && !json_)
            std::printf("  %s\n", line.c_str());
        std::fflush(stdout); // in order with the trace on stderr
    }

    // The filter a step names, as the driver names it.
    std::string FilterOf(const Step& s, size_t index) {
        // The index is checked before use, so a step with too few words gives a usage error and
        // not a read past the end.
        if (s.plain.size() <= index)
            throw UsageError("step '" + s.text + "' needs a filter: Wave or Topology");
        std::string name = Lower(s.plain[index]);
        if (name == "wave")
            return "Wave";
        if (name == "topology")
            return "Topology";
        throw UsageError("step '" + s.text + "': no filter '" + s.plain[index] +
                         "': Wave or Topology");
    }

    // The bench's handle on that filter. A removed device's filters are
    // closed by the start that brings it back; when that start failed there
    // is none, and the request is refused as a client's would be.
    portcls::KsFilter* OpenFilter(const std::string& name, Json& j) {
        if (portcls::KsFilter* f = session_->Filter(name))
            return f;
        Answer(STATUS_INVALID_DEVICE_STATE, j, "",
               "the filter \"" + name +
                   "\" is not open: the device has not started again since its removal");
        return nullptr;
    }

    // The pin the last successful pin step opened; when there is none (its
    // creation was refused) the step is skipped and counted as refused.
    portcls::KsPin* CurrentPin(Json& j) {
        // The pointer stays owned by the bench's pin list and is invalid once a close step has
        // popped that pin.
        if (!pins_.empty())
            return pins_.back().get();
        refused_ = true;
        j["skipped"] = "no pin is open";
        Say("skipped: no pin is open");
        return nullptr;
    }

    // Builds the three parts of a property request from the step: the address (node, set, id), the
    // instance data and a value buffer that serves for both directions. It then sends the request
    // once and prints what came back.
    void Prop(const Step& s, Json& j) {
        s.AllowOnly({"node", "channel", "instance", "data", "size"});
        if (s.plain.size() != 4)
            throw UsageError("step '" + s.text + "': prop takes FILTER get|set|basic SET ID");
        const std::string filterName = FilterOf(s, 0);
        std::string verbText = Lower(s.plain[1]);
        // 0 stands for an unknown verb, which works because none of the three request types is 0.
        ULONG verb = verbText == "get"   ? KSPROPERTY_TYPE_GET
                     : verbText == "set" ? KSPROPERTY_TYPE_SET
                     : verbText == "basic" || verbText == "basicsupport"
                         ? KSPROPERTY_TYPE_BASICSUPPORT
                         : 0;
        if (verb == 0)
            throw UsageError("step '" + s.text + "': no verb '" + s.plain[1] +
                             "': get, set or basic");
        GUID set = ParseSet(s.plain[2]);
        ULONG id = ParseId(s.plain[3]);
        ULONG node = static_cast<ULONG>(s.Number("node", 0, 0xFFFFFFFEll, portcls::kFilterNode));
        std::vector<uint8_t> instance;
        if (const std::string* c = s.Get("channel")) {
            LONG channel = static_cast<LONG>(
                ParseInteger(*c, "step '" + s.text + "': channel=", -1, 0x7FFFFFFF));
            // The channel takes the first four bytes and the other four stay zero. On a
            // little-endian machine channel=1 gives 01 00 00 00 00 00 00 00.
            instance.resize(8, 0);
            std::memcpy(instance.data(), &channel, sizeof channel);
        }
        if (const std::string* i = s.Get("instance")) {
            std::vector<uint8_t> more = ParseHex(*i, "step '" + s.text + "': instance=");
            // Raw instance bytes go after the channel's eight, so with both settings given the
            // order is fixed whatever order they were typed in.
            instance.insert(instance.end(), more.begin(), more.end());
        }
        std::vector<uint8_t> value;
        const std::string* data = s.Get("data");
        if (data)
            value = ParseHex(*data, "step '" + s.text + "': data=");
        // The buffer follows the data when there are any: data=01000000 makes it 4 bytes. Without
        // data, or with an empty data=, a get or set has 4 zero bytes and a basic request 256.
        size_t size =
            value.empty() ? (verb == KSPROPERTY_TYPE_BASICSUPPORT ? 256 : 4) : value.size();
        size = static_cast<size_t>(s.Number("size", 0, 65536, static_cast<long long>(size)));
        // data=01 with size=4 becomes 01 00 00 00, and data=01000000 with size=2 becomes 01 00.
        // size=0 leaves the buffer empty, and the request below then carries a null pointer.
        value.resize(size, 0);
        // The data as the buffer carries them: cut or padded to its size.
        const std::vector<uint8_t> sent = data ? value : std::vector<uint8_t>();
        if (checking_)
            return;
        portcls::KsFilter* filter = OpenFilter(filterName, j);
        if (!filter)
            return;
        // Goes in as the size of the buffer and comes back as the length the answer reports.
        ULONG valueSize = static_cast<ULONG>(size);
        NTSTATUS status = filter->Property(
            node, set, id, verb, value.empty() ? nullptr : value.data(), &valueSize,
            instance.empty() ? nullptr : instance.data(), static_cast<ULONG>(instance.size()));
        Answer(status, j);
        // The reported length could exceed the buffer, for instance when an answer names the size
        // it would need. Taking the smaller one keeps the dump inside the vector.
        size_t shown = std::min<size_t>(valueSize, value.size());
        j["value_size"] = valueSize;
        j["bytes_in"] = HexBytes(sent.data(), sent.size());
        if (verb != KSPROPERTY_TYPE_SET && NT_SUCCESS(status)) {
            j["bytes_out"] = HexBytes(value.data(), shown);
            std::string line =
                std::to_string(valueSize) + (valueSize == 1 ? " byte" : " bytes") + " out";
            if (shown)
                line += ": " + HexBytes(value.data(), shown);
            // Four bytes are also shown as a number: 00 00 fa ff reads as LONG -393216, and a
            // volume level of that value is -6 dB. memcpy avoids reading a byte buffer through a
            // pointer of another type.
            if (shown == 4) {
                LONG v;
                std::memcpy(&v, value.data(), 4);
                char buf[64];
                std::snprintf(buf, sizeof buf, "  (LONG %ld", static_cast<long>(v));
                line += buf;
                if (verb == KSPROPERTY_TYPE_GET && id == KSPROPERTY_AUDIO_VOLUMELEVEL)
                    line += ", " + FormatDecibels(v);
                line += ")";
            }
            Say(line);
        } else if (verb == KSPROPERTY_TYPE_SET && NT_SUCCESS(status)) {
            Say(std::to_string(value.size()) + (value.size() == 1 ? " byte" : " bytes") +
                " in: " + HexBytes(value.data(), value.size()));
        }
    }

    // Arrives at one byte buffer by either of two ways, raw hex or a PCM structure with fields
    // overridden, and asks the filter to create a pin from it. The values are not checked for
    // sense, so that an odd format reaches the port and its answer can be seen.
    void Pin(const Step& s, Json& j) {
        s.AllowOnly({"rate", "channels", "bits", "align", "byterate", "tag", "size", "format"});
        if (s.plain.size() != 2)
            throw UsageError("step '" + s.text + "': pin takes FILTER ID");
        const std::string filterName = FilterOf(s, 0);
        ULONG pinId = static_cast<ULONG>(
            ParseInteger(s.plain[1], "step '" + s.text + "': the pin id", 0, 0xFFFFFFFFll));
        std::vector<uint8_t> bytes;
        if (const std::string* raw = s.Get("format")) {
            if (s.named.size() > 1 && !s.Get("size"))
                throw UsageError("step '" + s.text +
                                 "': format= gives the whole format; only size= goes with it");
            bytes = ParseHex(*raw, "step '" + s.text + "': format=");
        } else {
            auto rate = static_cast<ULONG>(s.Number("rate", 0, 0xFFFFFFFFll, 8000));
            auto channels = static_cast<USHORT>(s.Number("channels", 0, 0xFFFF, 1));
            auto bits = static_cast<USHORT>(s.Number("bits", 0, 0xFFFF, 16));
            // The structure is made consistent first and then overridden field by field. For
            // rate=44100 channels=2 the PCM rule gives a block align of 4 and 176400 bytes a
            // second; adding align=3 changes the one field and leaves the byte rate as it was.
            KSDATAFORMAT_WAVEFORMATEX f = portcls::MakePcmFormat(rate, channels, bits);
            f.WaveFormatEx.nBlockAlign =
                static_cast<USHORT>(s.Number("align", 0, 0xFFFF, f.WaveFormatEx.nBlockAlign));
            f.WaveFormatEx.nAvgBytesPerSec = static_cast<ULONG>(
                s.Number("byterate", 0, 0xFFFFFFFFll, f.WaveFormatEx.nAvgBytesPerSec));
            f.WaveFormatEx.wFormatTag =
                static_cast<USHORT>(s.Number("tag", 0, 0xFFFF, f.WaveFormatEx.wFormatTag));
            bytes.assign(reinterpret_cast<const uint8_t*>(&f),
                         reinterpret_cast<const uint8_t*>(&f) + sizeof f);
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "format: PCM tag %u, %lu Hz, %u ch, %u bits, block align %u, %lu bytes/s",
                          f.WaveFormatEx.wFormatTag,
                          static_cast<unsigned long>(f.WaveFormatEx.nSamplesPerSec),
                          f.WaveFormatEx.nChannels, f.WaveFormatEx.wBitsPerSample,
                          f.WaveFormatEx.nBlockAlign,
                          static_cast<unsigned long>(f.WaveFormatEx.nAvgBytesPerSec));
            Say(buf);
        }
        // This is the length the port is told, which may differ from the bytes at hand. With
        // size=20 the port is told 20 although the buffer holds a whole format.
        ULONG formatSize =
            static_cast<ULONG>(s.Number("size", 1, 65536, static_cast<long long>(bytes.size())));
        // The port reads no further than the size it is given; the buffer
        // holds at least a whole wave format so a short one is read safely.
        std::vector<uint8_t> buffer(bytes);
        // Taking the largest of the three sizes also covers a size= beyond the given bytes: the
        // extra is filled with zeros and not read from outside the vector.
        buffer.resize(
            std::max<size_t>({buffer.size(), formatSize, sizeof(KSDATAFORMAT_WAVEFORMATEX)}), 0);
        if (checking_)
            return;
        portcls::KsFilter* filter = OpenFilter(filterName, j);
        if (!filter)
            return;
        portcls::PinOptions options;
        std::unique_ptr<portcls::KsPin> pin;
        NTSTATUS status = filter->CreatePin(
            pinId, reinterpret_cast<const KSDATAFORMAT*>(buffer.data()), &pin, options, formatSize);
        Answer(status, j);
        // Recorded for a refused pin too, with the length the port was told.
        j["format_bytes"] = HexBytes(buffer.data(), formatSize);
        if (NT_SUCCESS(status)) {
            char buf[128];
            std::snprintf(buf, sizeof buf,
                          "pin %lu open (%s): buffer %lu bytes, notification every %lu ms",
                          static_cast<unsigned long>(pinId), pin->Capture() ? "capture" : "render",
                          static_cast<unsigned long>(pin->BufferSize()),
                          static_cast<unsigned long>(pin->NotificationInterval()));
            Say(buf);
            j["buffer_bytes"] = pin->BufferSize();
            // The move comes last because the local pointer is null afterwards. The new pin
            // becomes the current one; if creation was refused, a pin opened earlier stays
            // current.
            pins_.push_back(std::move(pin));
        }
    }

    // Walks the current pin through the states in the order given and records each change with its
    // own status.
    void State(const Step& s, Json& j) {
        s.AllowOnly({});
        if (s.plain.empty())
            throw UsageError("step '" + s.text +
                             "': state takes one or more of stop acquire pause run");
        // All the words are tried before any is used. Otherwise "state acquire pause rnu" would
        // change the state twice before the bad word came up.
        for (const std::string& w : s.plain)
            ParseState(w);
        if (checking_)
            return;
        portcls::KsPin* current = CurrentPin(j);
        if (!current)
            return;
        portcls::KsPin& pin = *current;
        Json walk = Json::array();
        for (const std::string& w : s.plain) {
            KSSTATE target = ParseState(w);
            // Read before the change, since afterwards the pin reports its new state.
            KSSTATE from = pin.State();
            NTSTATUS status = pin.SetState(target);
            Json one;
            one["from"] = portcls::StateName(from);
            one["to"] = portcls::StateName(target);
            // The answer goes into this change's own object, so a later change does not overwrite
            // the status of an earlier one.
            Answer(status, one,
                   std::string(portcls::StateName(from)) + " -> " + portcls::StateName(target) +
                       ": ");
            walk.push_back(one);
            // The remaining states assume that this one was reached, so the walk ends at the first
            // refusal. The refused change is the last entry in the list.
            if (!NT_SUCCESS(status))
                break;
        }
        j["states"] = walk;
    }

    // Lets device time pass, at most an hour a step (3600000 ms), then reports on the current pin
    // if there is one. Having no pin is fine here and does not count as a refusal.
    void Wait(const Step& s, Json& j) {
        s.AllowOnly({});
        if (s.plain.size() != 1)
            throw UsageError("step '" + s.text + "': wait takes MS");
        long long ms = ParseInteger(s.plain[0], "step '" + s.text + "': MS", 0, 3600000);
        if (checking_)
            return;
        // Time moves in slices of at most 10 ms, the last one being the remainder: 25 ms is 10, 10
        // and 5. With 0 the loop does not run.
        for (long long t = 0; t < ms; t += 10)
            km::AdvanceMs(static_cast<ULONG>(std::min(10ll, ms - t)));
        j["ms"] = ms;
        // A pin can be closed while the bench still holds it, since a plug-and-play stop closes
        // pins from the port's side. Such a pin is not asked for its position.
        if (pins_.empty() || pins_.back()->IsClosed())
            return;
        portcls::KsPin& pin = *pins_.back();
        ULONG position = 0;
        NTSTATUS status = pin.GetStreamPosition(&position);
        // The counts are taken before the reads below, so they describe the wait itself.
        portcls::PinCounts c = pin.Counts();
        if (pin.Capture()) {
            // Read what came, as a client would, so that nothing is dropped.
            std::vector<uint8_t> sink(4096);
            // Reads until nothing is left, so the captured bytes of this wait do not pile up into
            // the next.
            while (pin.Read(sink.data(), sink.size()) > 0) {
            }
        }
        j["state"] = portcls::StateName(pin.State());
        j["position"] = position;
        j["position_status"] = portcls::StatusText(status);
        j["service_passes"] = c.servicePasses;
        j["silence_bytes"] = c.silenceBytes;
        j["captured_bytes"] = c.copyFromBytes;
        char buf[200];
        // A capture pin is judged by the bytes it delivered, a render pin by the silence it
        // played, as the bench gives it no sound of its own.
        const unsigned long long moved = pin.Capture() ? c.copyFromBytes : c.silenceBytes;
        std::snprintf(buf, sizeof buf, "%s, position %lu (%s), %llu service pass%s, %llu byte%s %s",
                      portcls::StateName(pin.State()), static_cast<unsigned long>(position),
                      portcls::StatusText(status).c_str(),
                      static_cast<unsigned long long>(c.servicePasses),
                      c.servicePasses == 1 ? "" : "es", moved, moved == 1 ? "" : "s",
                      pin.Capture() ? "captured" : "of silence");
        Say(buf);
    }

    void Close(const Step& s, Json& j) {
        s.AllowOnly({});
        if (!s.plain.empty())
            throw UsageError("step '" + s.text + "': close takes nothing");
        if (checking_)
            return;
        if (!CurrentPin(j))
            return;
        // Dropping the owner closes the pin, and the one opened before it becomes current again.
        // After pins 0 and 2 are opened in turn, one close leaves pin 0 current.
        pins_.pop_back();
        j["closed"] = true;
        Say("closed");
    }

    void Power(const Step& s, Json& j) {
        s.AllowOnly({});
        if (s.plain.size() != 1)
            throw UsageError("step '" + s.text + "': power takes D0, D1, D2 or D3");
        std::string t = Lower(s.plain[0]);
        // Cuts the 11 characters of "powerdevice", so PowerDeviceD2 and D2 both end up as "d2".
        if (t.rfind("powerdevice", 0) == 0)
            t = t.substr(11);
        if (t.size() != 2 || t[0] != 'd' || t[1] < '0' || t[1] > '3')
            throw UsageError("step '" + s.text + "': no power state '" + s.plain[0] +
                             "': D0, D1, D2 or D3");
        // PowerDeviceD0 is not 0 in the Windows enumeration, so the digit is added to it: D2 is
        // PowerDeviceD0 + 2. The readback below subtracts it again.
        auto state = static_cast<DEVICE_POWER_STATE>(PowerDeviceD0 + (t[1] - '0'));
        if (checking_)
            return;
        NTSTATUS status = session_->Device()
                              ? portcls::SetDevicePowerState(session_->Device(), state)
                              : STATUS_NO_SUCH_DEVICE;
        Answer(status, j);
        // The state is read back after a refusal as well, so the output tells where the device
        // really is and not what was asked for.
        if (session_->Device()) {
            const std::string now =
                "D" +
                std::to_string(portcls::GetDevicePowerState(session_->Device()) - PowerDeviceD0);
            j["power_state"] = now;
            Say("the device is in " + now);
        }
    }

    void Remove(const Step& s, Json& j) {
        s.AllowOnly({});
        if (!s.plain.empty())
            throw UsageError("step '" + s.text + "': remove takes nothing");
        if (checking_)
            return;
        // Counted before the removal, so the number describes the pins that were open when it
        // came. Adding the bool counts 1 for an open pin and 0 for one already closed.
        size_t open = 0;
        for (const auto& p : pins_)
            open += !p->IsClosed();
        NTSTATUS status = session_->RemoveDeviceNow();
        Answer(status, j);
        j["pins_open_at_removal"] = open;
        if (!NT_SUCCESS(status))
            return;
        // Removal can succeed in two ways: with no pin open the device goes at once, otherwise it
        // waits as surprise-removed. The device's own state tells them apart, not the pin count.
        const bool gone =
            portcls::GetDeviceState(session_->Device()) == portcls::DeviceState::Removed;
        j["removed"] = gone;
        if (gone)
            Say("the device is gone: no pin was open");
        else
            Say("the device is surprise-removed; it stays, with both filters and " +
                std::to_string(open) + (open == 1 ? " open pin" : " open pins") +
                ", until they close (requests fail, the timer still fires)");
    }

    void Pnp(const Step& s, Json& j) {
        s.AllowOnly({});
        // Any count of words other than one gives an empty string, so an absent word, an extra
        // word and a wrong word all end in the same error.
        const std::string what = s.plain.size() == 1 ? Lower(s.plain[0]) : "";
        if (what != "stop" && what != "start")
            throw UsageError("step '" + s.text + "': pnp takes stop or start");
        if (checking_)
            return;
        // Has to be counted before the stop, because a stop that succeeds closes the pins.
        size_t open = 0;
        for (const auto& p : pins_)
            open += !p->IsClosed();
        // A start is refused by the bench itself while a surprise-removed device still has open
        // pins; the session is not called. The reason is passed in because no request was made
        // that could have left one.
        if (what == "start" && open != 0 && session_->Device() &&
            portcls::GetDeviceState(session_->Device()) == portcls::DeviceState::SurpriseRemoved) {
            Answer(STATUS_DEVICE_REMOVED, j, "",
                   "the removed device waits for its open pins to close (close)");
            return;
        }
        NTSTATUS status = what == "stop" ? session_->StopDeviceNow() : session_->StartDeviceNow();
        Answer(status, j);
        if (!NT_SUCCESS(status))
            return;
        if (what == "stop")
            Say("the device is stopped; the port closed " + std::to_string(open) +
                (open == 1 ? " open pin" : " open pins"));
        else
            Say("the device is started; both filters are open again");
    }

    // Arms one fault in the model; nothing fails until a later step makes a matching call. Each
    // branch checks the mode just before arming, because the faults belong to the model and not to
    // the bench: one armed while checking would be in force when the device starts.
    void Fail(const Step& s, Json& j) {
        s.AllowOnly({"nth", "call", "site", "tag", "skip", "count"});
        if (!s.plain.empty())
            throw UsageError("step '" + s.text + "': fail takes nth=, call=, site= or tag=");
        size_t skip = static_cast<size_t>(s.Number("skip", 0, 1ll << 40, 0));
        // SIZE_MAX stands for "every time" and is tested again when the message is built. A typed
        // count ends at 2^40, which on a 64-bit build cannot be mistaken for it.
        size_t count =
            s.Get("count") ? static_cast<size_t>(s.Number("count", 1, 1ll << 40, 1)) : SIZE_MAX;
        // Each test adds 0 or 1, so the sum is 1 exactly when a single kind was given. nth=3 with
        // site=IrpBuild gives 2 and is refused.
        int kinds = (s.Get("nth") != nullptr) + (s.Get("call") != nullptr) +
                    (s.Get("site") != nullptr) + (s.Get("tag") != nullptr);
        if (kinds != 1)
            throw UsageError("step '" + s.text + "': give one of nth=, call=, site=, tag=");
        std::string what;
        if (s.Get("nth")) {
            // nth= already picks out one single call, so there is nothing to skip or to repeat.
            if (s.Get("skip") || s.Get("count"))
                throw UsageError("step '" + s.text + "': nth= takes no skip= or count=");
            size_t n = static_cast<size_t>(s.Number("nth", 1, 1ll << 40, 1));
            if (checking_)
                return;
            km::FailNth(n);
            what = "fallible call #" + std::to_string(n) + " from here";
        } else if (const std::string* c = s.Get("call")) {
            if (c->empty())
                throw UsageError("step '" + s.text + "': call= needs the name of a platform call");
            if (checking_)
                return;
            // The name is passed on without being compared to a list. A misspelt one arms a fault
            // that meets no call, which KsCommand points out at the end.
            km::FailCall(*c, skip, count);
            what = "calls of " + *c;
        } else if (const std::string* site = s.Get("site")) {
            km::FaultSite fs = ParseSite(*site);
            if (checking_)
                return;
            km::FailSite(fs, skip, count);
            what = std::string("calls at ") + km::FaultSiteName(fs);
        } else {
            const std::string& tag = *s.Get("tag");
            // A pool tag is four characters packed into one value, so a shorter or longer text
            // cannot name one.
            if (tag.size() != 4)
                throw UsageError("step '" + s.text +
                                 "': tag= takes the four letters of a pool tag");
            if (checking_)
                return;
            km::FailPoolTag(km::PoolTagValue(tag.c_str()), skip, count);
            what = "pool allocations tagged '" + tag + "'";
        }
        // Adds how often the fault applies: call=PcNewPort skip=2 count=1 reads "calls of
        // PcNewPort, after 2, 1 time". Without count= it ends in ", every one".
        if (!s.Get("nth")) {
            what += skip ? ", after " + std::to_string(skip) : std::string();
            what += count == SIZE_MAX
                        ? ", every one"
                        : ", " + std::to_string(count) + (count == 1 ? " time" : " times");
        }
        j["armed"] = what;
        armed_ = true;
        Say("armed: " + what);
    }

    // Makes a share of allocations fail, chosen from the seed, so a run that showed a problem can
    // be repeated with the same seed. The percentage may have a fraction and a trailing % sign.
    void LowResources(const Step& s, Json& j) {
        s.AllowOnly({"seed"});
        if (s.plain.size() != 1)
            throw UsageError("step '" + s.text + "': lowres takes PERCENT");
        std::string p = s.plain[0];
        if (!p.empty() && p.back() == '%')
            p.pop_back();
        double percent = 0;
        char* end = nullptr;
        percent = std::strtod(p.c_str(), &end);
        // The end pointer must reach the end of the text, which refuses "20x". The range test is
        // written as a negation so that "nan", which strtod accepts, is refused too: both
        // comparisons are false for it.
        if (p.empty() || end != p.c_str() + p.size() || !(percent >= 0 && percent <= 100))
            throw UsageError("step '" + s.text + "': '" + s.plain[0] +
                             "' is no share from 0 to 100 percent");
        auto seed = static_cast<uint32_t>(s.Number("seed", 0, 0xFFFFFFFFll, 1));
        if (checking_)
            return;
        // The model takes tenths of a percent, rounded to the nearest: 20 becomes 200, and 12.34
        // becomes 123.
        km::FailAllocationsAtRandom(static_cast<unsigned>(percent * 10 + 0.5), seed);
        char buf[120];
        std::snprintf(buf, sizeof buf, "low resources: %.1f%% of pool allocations fail, seed %u",
                      percent, seed);
        j["armed"] = buf;
        Say(buf);
    }

    // Null in the checking bench, so it may be used only after a handler's checking test.
    Session* session_;
    bool json_;
    bool checking_ = false;
    bool armed_ = false; // a fail step ran
    // The open pins in the order they were made, the last being the current one. They are owned
    // here and have to be gone before the session shuts down.
    std::vector<std::unique_ptr<portcls::KsPin>> pins_;
    bool refused_ = false;
    Json results_ = Json::array();
};

} // namespace

// Checks the whole step list, starts the session, runs the steps and tears down, then prints
// either one JSON document or the closing lines. Its return value is 0 or 1; anything thrown
// passes through to the caller.
int KsCommand(const ParsedArgs& a) {
    if (a.positionals.empty())
        throw UsageError(
            "'ks' needs at least one step, e.g. ks prop Topology get Audio MUTE node=6 channel=0");
    std::vector<Step> steps = ParseSteps(a.positionals);
    // Comes before the options and the session, so a wrong word costs no device start.
    KsBench::Check(steps);
    SessionOptions opts;
    opts.debugOutput = a.has("debug") || a.has("verbose");
    opts.trace = a.has("trace");
    if (auto d = a.get("driver")) {
        if (d->empty())
            throw ToolError("--driver needs the file name of a driver image (scoaudio.sys)");
        opts.driverImage = *d;
    }
    // An empty path, or a load that yields no document, leaves the default settings in place. The
    // file is only read: nothing in this function writes it back.
    if (auto path = a.get("registry"); path && !path->empty()) {
        try {
            if (auto doc = LoadRegFile(*path)) {
                // The check has to run before the document is moved into the options.
                CheckDriverKeyDocument(*doc);
                opts.registry = std::move(*doc);
            }
        } catch (const RegParseError& e) {
            // Damage to the file is only a warning, and the bench goes on with defaults. Other
            // errors, such as one thrown by the check above, are not caught here.
            Warn("the registry file " + *path + " is damaged at " + e.what() +
                 "; using the default settings");
        }
    }
    const bool json = a.has("json");
    Session session(opts);
    // Declared after the session on purpose of order: locals are destroyed in reverse, so when a
    // step throws, the bench and its pins go before the session does.
    KsBench ks(session, json);
    for (const Step& s : steps) {
        try {
            ks.Run(s);
        } catch (...) {
            // The teardown that follows runs with no fault armed.
            km::ClearFaults();
            // Rethrown from inside the loop, so the session and the bench are destroyed after the
            // faults have been cleared.
            throw;
        }
    }
    km::Trace("bench: steps done; faults cleared; teardown");
    Json summary;
    summary["command"] = "ks";
    summary["steps"] = ks.Results();
    // Read before the teardown begins, so the number covers the run and not the closing.
    summary["injected_failures"] = km::InjectedFailureCount();
    summary["driver"]["kind"] = opts.driverImage.empty() ? "sources" : "image";
    summary["driver"]["path"] = opts.driverImage.empty() ? Json(nullptr) : Json(opts.driverImage);
    summary["driver"]["text"] = session.DriverText();
    // The faults go first, since closing pins and shutting down make platform calls that an armed
    // fault could hit. The pins go next, because a pin still held would be counted in the pool
    // check that Shutdown reports.
    km::ClearFaults();
    ks.ClosePins();
    Teardown t = session.Shutdown(nullptr);
    summary["teardown"]["clean"] = t.clean;
    summary["teardown"]["pool_outstanding_bytes"] = t.poolBytes;
    summary["teardown"]["pool_outstanding_blocks"] = t.poolBlocks;
    // The key is present only when there is something to report, unlike a step's reason, which is
    // null on success.
    if (!t.problem.empty())
        summary["teardown"]["problem"] = t.problem;
    if (json) {
        std::printf("%s\n", JsonText(summary).c_str());
    } else {
        uint64_t injected = summary["injected_failures"].get<uint64_t>();
        if (injected)
            std::printf("injected %llu %s\n", static_cast<unsigned long long>(injected),
                        injected == 1 ? "failure" : "failures");
        else if (ks.AnyArmed())
            // A fault aimed at a call the run never made (or a misspelt
            // name) fails nothing: said, so a clean run is not taken for
            // the driver having unwound it.
            std::printf("injected no failure: no armed fault was reached\n");
        std::printf("driver: %s\n",
                    Printable(summary["driver"]["text"].get<std::string>()).c_str());
        std::printf("teardown: %s\n", t.clean ? "clean: no pool outstanding, no bugcheck"
                                              : ("NOT clean: " + t.problem).c_str());
    }
    // An unclean teardown gives 1 even if no request was refused, so a script has to read the
    // summary to tell the two cases apart.
    if (!t.clean)
        return 1;
    return ks.AnyRefused() ? 1 : 0;
}

} // namespace scoaudio
