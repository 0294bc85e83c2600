/*
 * Keeps a theme's eight colours: clNone until copied from another theme.
 */
#include "QsWinTheme.h"

TQsWinTheme::TQsWinTheme()
{
    Colors.fill(clNone);
}

void TQsWinTheme::Assign(const TQsWinTheme *Source)
{
    if (Source)
        Colors = Source->Colors;
}
