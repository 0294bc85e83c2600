// The digit unscrambling on any bytes: a conversion error or a text, never a crash; and the
// scrambling of any bytes comes back trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "TipiTVLO.h"

namespace {

// The unscrambling as its definition reads, for a text of digits only.
AnsiString reference(const AnsiString &s)
{
    const qsizetype L = s.size();
    if (L < 5)
        return "short";
    const int offset = s.mid(L - 5, 4).toInt(), mode = s.mid(L - 1).toInt();
    AnsiString out;
    const qsizetype groups = L / 4;
    for (qsizetype i = 0; i < groups; ++i) {
        const qsizetype g = mode == 8 ? groups - 1 - i : i;
        out.append(char(((s.mid(4 * g, 4).toInt() - offset) % 256 + 256) % 256));
    }
    return mode == 7 || mode == 8 ? TrimAnsi(out) : AnsiString();
}

// Any outcome of a call: its text, or its error message.
QString outcome(const std::function<AnsiString()> &f)
{
    try {
        return QStringLiteral("text:") + FromAnsi(f());
    } catch (const Exception &e) {
        return QStringLiteral("error:") + e.Message();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const AnsiString text(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const AnsiString plain = UnscrambleText(text);
        if (plain.size() > text.size() / 4)
            std::abort();
    } catch (const Exception &) {
    }

    // The envelope's pair gives what the two single passes give.
    if (outcome([&] { return UnscrambleTwice(text); }) != outcome([&] { return UnscrambleText(UnscrambleText(text)); }))
        std::abort();

    // The same bytes as digits: the quick decoding matches the definition.
    AnsiString asDigits = text;
    for (char &c : asDigits)
        c = char('0' + static_cast<unsigned char>(c) % 10);
    if (asDigits.size() >= 5 && UnscrambleText(asDigits) != reference(asDigits))
        std::abort();
    if (outcome([&] { return UnscrambleTwice(asDigits); })
        != outcome([&] { return UnscrambleText(UnscrambleText(asDigits)); }))
        std::abort();

    // A text as the writer seals it, and the same with one character changed: the one-pass pair
    // reads both as the two single passes do.
    SetScrambleOffsetSource([n = size] { return int(1 + n * 7919 % 9744); });
    const AnsiString sealed = ScrambleTwice(text);
    const AnsiString twoPasses = ScrambleText(ScrambleText(text));
    SetScrambleOffsetSource({});
    if (sealed != twoPasses)
        std::abort();
    if (outcome([&] { return UnscrambleTwice(sealed); }) != outcome([&] { return UnscrambleText(UnscrambleText(sealed)); }))
        std::abort();
    if (!sealed.isEmpty()) {
        AnsiString changed = sealed;
        changed[qsizetype(data[0]) * 131 % changed.size()] = char(data[size - 1]);
        if (outcome([&] { return UnscrambleTwice(changed); })
            != outcome([&] { return UnscrambleText(UnscrambleText(changed)); }))
            std::abort();
    }

    const int offset = size ? 1 + (data[0] * 256 + data[size - 1]) % 9744 : 1;
    SetScrambleOffsetSource([offset] { return offset; });
    const AnsiString digits = ScrambleText(text);
    SetScrambleOffsetSource({});
    const AnsiString trimmed = TrimAnsi(text);
    if (trimmed.isEmpty() ? !digits.isEmpty() : digits.size() != 4 * text.size() + 5)
        std::abort();
    for (char c : digits)
        if (c < '0' || c > '9')
            std::abort();
    if (UnscrambleText(digits) != trimmed)
        std::abort();
    return 0;
}
