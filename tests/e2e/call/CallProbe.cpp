// The end-to-end call test's sound tool, on a PulseAudio server of the test's own:
//   call_probe tone HZ SINK [DBFS]   plays a sine into SINK until it is stopped: of amplitude
//                                    0.5 (-9 dBFS RMS), or of that RMS level
//   call_probe chirps SINK           plays random chirps into SINK until it is stopped (sweeps of
//                                    150-350 ms between frequencies of 250-3500 Hz, 40-200 ms
//                                    apart: a voice that never repeats itself)
//   call_probe listen SOURCE MS      records MS milliseconds of SOURCE and prints the strongest
//                                    tone between 100 and 4000 Hz and the level, "HZ DBFS"
//   call_probe silence SOURCE MS     says "ready" once it records, records MS milliseconds and
//                                    prints the wall-clock time (s since 1970) at which the last
//                                    20 ms above -50 dBFS ended, or "never" when no sound came
//   call_probe frames SOURCE MS      says "ready" once it records, records MS milliseconds and
//                                    prints a line for each 10 ms of it: the wall-clock time
//                                    (s since 1970) at which that piece was heard, and 1 when
//                                    it was digital silence (every sample 0), else 0
//   call_probe dropouts SOURCE MS    records MS milliseconds and prints the strongest tone and the
//                                    share of its 20 ms pieces (%) whose level fell under half the
//                                    usual (the median piece's), "HZ PERCENT"
//   call_probe band SOURCE MS LO HI  records MS milliseconds of SOURCE and prints the level of
//                                    what it carries between LO and HI Hz (dBFS), a tone
//                                    outside that band left out
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace {

constexpr int Rate = 48000;

// The power of one frequency in the samples (Goertzel).
double Power(const std::vector<float> &S, double Hz)
{
    const double w = 2 * M_PI * Hz / Rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : S) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The chirps' samples, made as they are asked for.
struct TChirps
{
    std::mt19937 Rng{7};
    size_t Left = 0, Length = 0, Gap = 0;
    double F0 = 0, F1 = 0, Phase = 0;
    guint64 Made = 0;
    double Uniform(double Lo, double Hi) { return std::uniform_real_distribution<double>(Lo, Hi)(Rng); }
    float Next()
    {
        if (Left == 0 && Gap == 0) {
            Length = Left = size_t(Uniform(0.15, 0.35) * Rate);
            F0 = std::exp(Uniform(std::log(250.0), std::log(3500.0)));
            F1 = std::exp(Uniform(std::log(250.0), std::log(3500.0)));
            Gap = size_t(Uniform(0.04, 0.2) * Rate);
            Phase = 0;
        }
        if (Left == 0) {
            --Gap;
            return 0;
        }
        const size_t i = Length - Left--;
        Phase += 2 * M_PI * F0 * std::pow(F1 / F0, double(i) / double(Length)) / Rate;
        const double fade = std::min({1.0, double(i) / (Rate / 100), double(Length - i) / (Rate / 100)});
        return float(0.3 * fade * std::sin(Phase));
    }
};

// A sine of Hz (of the RMS level Dbfs when given), or the chirps when Hz is null, into the sink
// until the program is stopped.
int Tone(const char *Hz, const char *Sink, const char *Dbfs)
{
    // a sine's RMS is its amplitude over the square root of 2
    const double volume = Dbfs ? std::pow(10.0, std::atof(Dbfs) / 20.0) * std::sqrt(2.0) : 0.5;
    char description[512];
    if (Hz)
        std::snprintf(description, sizeof description,
                      "audiotestsrc is-live=true wave=sine freq=%s volume=%.6f ! audio/x-raw,rate=48000,channels=1 ! "
                      "pulsesink device=%s",
                      Hz, volume, Sink);
    else
        std::snprintf(description, sizeof description,
                      "appsrc name=src format=time caps=audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved ! "
                      "audioconvert ! pulsesink device=%s",
                      Sink);
    GError *error = nullptr;
    GstElement *p = gst_parse_launch(description, &error);
    if (error) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    TChirps chirps;
    if (!Hz) {
        GstElement *src = gst_bin_get_by_name(GST_BIN(p), "src");
        GstAppSrcCallbacks callbacks{};
        callbacks.need_data = [](GstAppSrc *Src, guint, gpointer Data) {
            auto *c = static_cast<TChirps *>(Data);
            constexpr size_t Piece = Rate / 50;
            GstBuffer *b = gst_buffer_new_allocate(nullptr, Piece * sizeof(float), nullptr);
            GstMapInfo map;
            gst_buffer_map(b, &map, GST_MAP_WRITE);
            auto *f = reinterpret_cast<float *>(map.data);
            for (size_t i = 0; i < Piece; ++i)
                f[i] = c->Next();
            gst_buffer_unmap(b, &map);
            GST_BUFFER_PTS(b) = gst_util_uint64_scale(c->Made, GST_SECOND, Rate);
            GST_BUFFER_DURATION(b) = gst_util_uint64_scale(Piece, GST_SECOND, Rate);
            c->Made += Piece;
            gst_app_src_push_buffer(Src, b);
        };
        gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, &chirps, nullptr);
        gst_object_unref(src);
    }
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(p);
    GstMessage *m = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (m)
        gst_message_unref(m);
    return 1;
}

// The samples of MS milliseconds of the source; Stamp is called with the wall-clock time of
// the end of each buffer as it arrives.
bool Record(const char *Source, int Ms, std::vector<float> &Samples, std::vector<std::pair<size_t, double>> *Stamps)
{
    char description[512];
    std::snprintf(description, sizeof description,
                  "pulsesrc device=%s ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=1 ! "
                  "appsink name=out sync=false",
                  Source);
    GError *error = nullptr;
    GstElement *p = gst_parse_launch(description, &error);
    if (error) {
        std::fprintf(stderr, "%s\n", error->message);
        return false;
    }
    GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    std::vector<float> &samples = Samples;
    const size_t wanted = size_t(Rate) * size_t(Ms) / 1000;
    bool first = true;
    while (samples.size() < wanted) {
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND);
        if (!s)
            return false;
        if (first && Stamps) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        first = false;
        GstBuffer *b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            const auto *f = reinterpret_cast<const float *>(map.data);
            samples.insert(samples.end(), f, f + map.size / sizeof(float));
            gst_buffer_unmap(b, &map);
            if (Stamps)
                Stamps->push_back({samples.size(), double(g_get_real_time()) / 1e6});
        }
        gst_sample_unref(s);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    return true;
}

// The strongest tone between 100 and 4000 Hz, to a quarter of a hertz.
double StrongestHz(const std::vector<float> &samples)
{
    double best = 0, bestPower = -1;
    for (double hz = 100; hz <= 4000; hz += 5) {
        const double pw = Power(samples, hz);
        if (pw > bestPower)
            bestPower = pw, best = hz;
    }
    for (double hz = best - 5; hz <= best + 5; hz += 0.25) {
        const double pw = Power(samples, hz);
        if (pw > bestPower)
            bestPower = pw, best = hz;
    }
    return best;
}

int Dropouts(const char *Source, int Ms)
{
    std::vector<float> samples;
    if (!Record(Source, Ms, samples, nullptr))
        return 1;
    const size_t piece = Rate / 50;
    std::vector<double> levels;
    for (size_t at = 0; at + piece <= samples.size(); at += piece) {
        double sum = 0;
        for (size_t i = at; i < at + piece; ++i)
            sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / piece));
    }
    if (levels.empty())
        return 1;
    std::vector<double> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double usual = sorted[sorted.size() / 2];
    const auto low = std::count_if(levels.begin(), levels.end(), [&](double l) { return l < usual / 2; });
    std::printf("%.1f %.2f\n", StrongestHz(samples), 100.0 * double(low) / double(levels.size()));
    return 0;
}

int Listen(const char *Source, int Ms)
{
    std::vector<float> samples;
    if (!Record(Source, Ms, samples, nullptr))
        return 1;
    double sum = 0;
    for (float x : samples)
        sum += double(x) * x;
    const double rms = std::sqrt(sum / double(samples.size()));
    std::printf("%.1f %.1f\n", StrongestHz(samples), 20 * std::log10(rms + 1e-12));
    return 0;
}

// The power between Lo and Hi Hz: the powers of the frequencies 10 Hz apart (the width of a piece
// of 100 ms) summed, over pieces of 100 ms, as the mean square of the samples (dBFS).
int Band(const char *Source, int Ms, double Lo, double Hi)
{
    std::vector<float> samples;
    if (!Record(Source, Ms, samples, nullptr))
        return 1;
    constexpr size_t Piece = Rate / 10;
    // each piece under a Hann window, so that a loud tone outside the band leaks nothing into it
    std::vector<double> window(Piece);
    double weight = 0;
    for (size_t i = 0; i < Piece; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(Piece));
        weight += window[i] * window[i];
    }
    double sum = 0;
    size_t pieces = 0;
    for (size_t at = 0; at + Piece <= samples.size(); at += Piece, ++pieces) {
        std::vector<float> piece(Piece);
        for (size_t i = 0; i < Piece; ++i)
            piece[i] = float(samples[at + i] * window[i]);
        for (double hz = Lo; hz <= Hi; hz += 10)
            sum += 2 * Power(piece, hz) / double(Piece) / weight;
    }
    std::printf("%.1f\n", 10 * std::log10(std::max(pieces ? sum / double(pieces) : 0.0, 1e-12)));
    return 0;
}

int Silence(const char *Source, int Ms)
{
    std::vector<float> samples;
    std::vector<std::pair<size_t, double>> stamps;
    if (!Record(Source, Ms, samples, &stamps))
        return 1;
    const size_t block = Rate / 50;
    size_t loudEnd = 0;
    for (size_t at = 0; at + block <= samples.size(); at += block) {
        double sum = 0;
        for (size_t i = at; i < at + block; ++i)
            sum += double(samples[i]) * samples[i];
        if (20 * std::log10(std::sqrt(sum / block) + 1e-12) > -50)
            loudEnd = at + block;
    }
    if (loudEnd == 0) {
        std::printf("never\n");
        return 0;
    }
    // the time of the buffer that held that sample, less what of it came after
    for (const auto &[end, when] : stamps)
        if (end >= loudEnd) {
            std::printf("%.3f\n", when - double(end - loudEnd) / Rate);
            return 0;
        }
    return 1;
}

// A sound server plays digital silence where a stream gave it nothing in time: what a listener
// hears as the sound breaking up, told from quiet sound by every sample being 0. Each piece is
// printed as soon as it is heard, so that the recording can be ended at any moment.
int Frames(const char *Source, int Ms)
{
    // It asks for pieces of 200 ms, so that the sound server's latency stays the call's and the
    // other streams' that a test lets join.
    const char *description = "pulsesrc device=%s buffer-time=2000000 latency-time=200000 ! audioconvert ! "
                              "audio/x-raw,format=F32LE,rate=48000,channels=1 ! appsink name=out sync=false";
    char text[512];
    std::snprintf(text, sizeof text, description, Source);
    GError *error = nullptr;
    GstElement *p = gst_parse_launch(text, &error);
    if (error) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    constexpr size_t Frame = Rate / 100;
    std::vector<float> piece;
    size_t heard = 0;
    bool first = true;
    while (heard < size_t(Rate) * size_t(Ms) / 1000) {
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND);
        if (!s)
            return 1;
        if (first)
            std::printf("ready\n");
        first = false;
        const double now = double(g_get_real_time()) / 1e6;
        GstBuffer *b = gst_sample_get_buffer(s);
        GstMapInfo map;
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            const auto *f = reinterpret_cast<const float *>(map.data);
            const size_t n = map.size / sizeof(float);
            for (size_t i = 0; i < n; ++i) {
                piece.push_back(f[i]);
                if (piece.size() < Frame)
                    continue;
                // heard with this buffer, less what of it came after the piece's end
                const bool silent = std::all_of(piece.begin(), piece.end(), [](float x) { return x == 0.0f; });
                std::printf("%.3f %d\n", now - double(n - 1 - i) / Rate, silent ? 1 : 0);
                piece.clear();
            }
            heard += n;
            gst_buffer_unmap(b, &map);
        }
        gst_sample_unref(s);
        std::fflush(stdout);
    }
    gst_element_set_state(p, GST_STATE_NULL);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    if ((argc == 4 || argc == 5) && !std::strcmp(argv[1], "tone"))
        return Tone(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    if (argc == 3 && !std::strcmp(argv[1], "chirps"))
        return Tone(nullptr, argv[2], nullptr);
    if (argc == 6 && !std::strcmp(argv[1], "band"))
        return Band(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]));
    if (argc == 4 && !std::strcmp(argv[1], "listen"))
        return Listen(argv[2], std::atoi(argv[3]));
    if (argc == 4 && !std::strcmp(argv[1], "silence"))
        return Silence(argv[2], std::atoi(argv[3]));
    if (argc == 4 && !std::strcmp(argv[1], "frames"))
        return Frames(argv[2], std::atoi(argv[3]));
    if (argc == 4 && !std::strcmp(argv[1], "dropouts"))
        return Dropouts(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: call_probe tone HZ SINK [DBFS] | chirps SINK | listen SOURCE MS | silence SOURCE MS"
                         " | frames SOURCE MS | dropouts SOURCE MS | band SOURCE MS LO HI\n");
    return 2;
}
