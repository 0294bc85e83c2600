// The colour set of a base form's theme: eight colours, all clNone until assigned.
#pragma once

#include <array>

// A colour as $BBGGRR, with the special values of the form library.
using TColor = int;
inline constexpr TColor clNone = 0x1FFFFFFF;

class TQsWinTheme
{
public:
    TQsWinTheme();
    virtual ~TQsWinTheme() = default;

    // Copies the eight colours of Source; nothing when Source is null.
    void Assign(const TQsWinTheme *Source);

    static constexpr int ColorCount = 8;
    std::array<TColor, ColorCount> Colors;
};
