// The command envelope as 8-bit digits, for a writer that sends bytes (the service's replies):
// the same text as CommandToXML, without the wide copy.
#pragma once

#include "TipiTVLO.h"

AnsiString CommandToXMLAnsi(const TCommandTVLO &C);
