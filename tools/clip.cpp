#include "clip.h"

#include <algorithm>
#include <cmath>

namespace scoaudio {

namespace {

constexpr double kRate = 8000.0;
constexpr double kPi = 3.14159265358979323846;

struct Formants {
    double f1, f2, f3;
};

// Vowel resonances of an adult voice (Hz).
constexpr Formants kI{270, 2290, 3010};
constexpr Formants kE{530, 1840, 2480};
constexpr Formants kA{730, 1090, 2440};
constexpr Formants kO{570, 840, 2410};
constexpr Formants kU{300, 870, 2240};

// One stretch of the utterance with the targets the synthesiser glides to.
struct Segment {
    double ms;
    Formants tract;
    double voice;      // glottal source level
    double aspiration; // noise through the vocal tract ("h")
    double frication;  // noise through the high fricative resonance ("s", bursts)
    double pitchLift;  // Hz added to the contour (stress)
};

// "Hello, this is your headset speaking", stylised into syllables.
std::vector<Segment> Utterance() {
    std::vector<Segment> s;
    auto vowel = [&](Formants f, double ms, double lift) {
        s.push_back({ms, f, 1.0, 0.0, 0.0, lift});
    };
    auto pause = [&](double ms) { s.push_back({ms, kE, 0, 0, 0, 0}); };
    auto h = [&](Formants next) { s.push_back({55, next, 0, 0.30, 0, 0}); };
    auto l = [&]() { s.push_back({55, {360, 1000, 2600}, 0.55, 0, 0, 0}); };
    auto m = [&]() { s.push_back({65, {250, 1000, 2200}, 0.35, 0, 0, 0}); };
    auto n = [&]() { s.push_back({55, {250, 1400, 2500}, 0.35, 0, 0, 0}); };
    auto y = [&]() { s.push_back({45, kI, 0.6, 0, 0, 0}); };
    auto fric = [&](double ms) { s.push_back({ms, kI, 0, 0, 0.45, 0}); };
    auto stop = [&](Formants next, bool voiced) {
        s.push_back({voiced ? 35.0 : 55.0, {250, 1200, 2400}, voiced ? 0.08 : 0.0, 0, 0, 0});
        s.push_back({12, next, 0, 0, 0.5, 0});
        if (!voiced)
            s.push_back({25, next, 0, 0.15, 0, 0});
    };

    pause(120);
    h(kE);
    vowel(kE, 110, 25);
    l();
    vowel(kO, 190, 5); // hel-lo
    pause(170);
    stop(kI, true);
    vowel(kI, 90, 0);
    fric(85); // this
    vowel(kI, 80, 0);
    fric(70); // is
    pause(40);
    y();
    vowel(kO, 120, 0);
    vowel(kU, 50, 0); // your
    pause(60);
    h(kE);
    vowel(kE, 120, 20);
    stop(kE, true); // head-
    fric(90);
    vowel(kE, 100, 0);
    stop(kA, false); // set
    pause(50);
    fric(85);
    stop(kI, false);
    vowel(kI, 140, 18); // spea-
    stop(kI, false);
    vowel(kI, 80, 0);
    n();
    vowel(kA, 40, 0);
    m(); // king
    pause(200);
    return s;
}

// A two-pole resonance with unity gain at 0 Hz, retuned every sample as the
// formants glide.
struct Resonator {
    double y1 = 0, y2 = 0;
    double Run(double x, double f, double bw) {
        double c = -std::exp(-2 * kPi * bw / kRate);
        double b = 2 * std::exp(-kPi * bw / kRate) * std::cos(2 * kPi * f / kRate);
        double a = 1 - b - c;
        double y = a * x + b * y1 + c * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Deterministic white noise in [-1, 1).
struct Noise {
    uint32_t state = 0x12345678u;
    double Next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
    }
};

// The derivative of a Rosenberg glottal pulse: the airflow's slope, which is
// what the lips radiate.
double GlottalSlope(double phase) {
    constexpr double open = 0.40, close = 0.16;
    if (phase < open)
        return std::sin(kPi * phase / open) * (kPi / open) * 0.5;
    if (phase < open + close)
        return -std::sin(kPi * (phase - open) / (2 * close)) * (kPi / (2 * close));
    return 0;
}

} // namespace

std::vector<int16_t> SpeechClip() {
    std::vector<Segment> segs = Utterance();
    double totalMs = 0;
    for (const auto& s : segs)
        totalMs += s.ms;
    size_t total = static_cast<size_t>(totalMs * kRate / 1000.0);
    std::vector<double> out(total);

    Resonator r1, r2, r3, fr;
    Noise noise;
    Formants cur = segs[0].tract;
    double voice = 0, asp = 0, fric = 0, lift = 0, phase = 0, dcIn = 0, dcOut = 0, lastTract = 0;
    // Glides: formants move in tens of milliseconds, levels a little faster.
    const double formantGlide = 1 - std::exp(-1 / (0.025 * kRate));
    const double levelGlide = 1 - std::exp(-1 / (0.008 * kRate));
    size_t seg = 0;
    double segEnd = segs[0].ms * kRate / 1000.0;
    for (size_t i = 0; i < total; ++i) {
        while (i >= segEnd && seg + 1 < segs.size())
            segEnd += segs[++seg].ms * kRate / 1000.0;
        const Segment& s = segs[seg];
        cur.f1 += (s.tract.f1 - cur.f1) * formantGlide;
        cur.f2 += (s.tract.f2 - cur.f2) * formantGlide;
        cur.f3 += (s.tract.f3 - cur.f3) * formantGlide;
        voice += (s.voice - voice) * levelGlide;
        asp += (s.aspiration - asp) * levelGlide;
        fric += (s.frication - fric) * levelGlide;
        lift += (s.pitchLift - lift) * formantGlide;

        double t = static_cast<double>(i) / kRate;
        // A falling phrase contour with a slight tremor, lifted on stresses.
        double f0 = 150 - 45 * t / (totalMs / 1000.0) + lift + 1.5 * std::sin(2 * kPi * 5.3 * t);
        phase += f0 / kRate;
        if (phase >= 1)
            phase -= 1;

        double source = voice * GlottalSlope(phase) * 0.05 + asp * noise.Next();
        double tract = r3.Run(r2.Run(r1.Run(source, cur.f1, 70), cur.f2, 100), cur.f3, 140);
        // Lip radiation lifts the upper formants the cascade has tilted down.
        double radiated = tract - 0.85 * lastTract;
        lastTract = tract;
        double hiss = fr.Run(noise.Next(), 3300, 700) * fric * 0.06;
        double x = radiated + hiss;
        // Block any DC the resonances let through.
        double y = x - dcIn + 0.995 * dcOut;
        dcIn = x;
        dcOut = y;
        out[i] = y;
    }
    double peak = 1e-9;
    for (double v : out)
        peak = std::max(peak, std::fabs(v));
    const double scale = 0.7 * 32767 / peak; // about -3 dBFS
    std::vector<int16_t> pcm(total);
    for (size_t i = 0; i < total; ++i)
        pcm[i] = static_cast<int16_t>(std::lround(out[i] * scale));
    return pcm;
}

std::vector<int16_t> ToneSamples(double hz, double seconds, double amplitude) {
    size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<int16_t>(std::lround(
            amplitude * 32767 * std::sin(2 * kPi * hz * static_cast<double>(i) / kRate)));
    return pcm;
}

} // namespace scoaudio
