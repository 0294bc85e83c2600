// The toolkit's clock of the X display, kept from other programs' timestamps.
//
// The toolkit keeps the latest X server time it has seen and takes it for everything it asks
// of the server, such as owning the drag's selection, and for telling one drop's data from
// another's. It also takes the time that another program puts in a request for our selections,
// which that program chooses: a request stamped ahead of the server's clock puts the toolkit's
// clock ahead for good, and from then on the server ignores the toolkit's claims to the drag's
// selection and every drop is matched with an earlier drag's data, or none: drags deliver
// nothing until the program restarts.
#pragma once

// A request for our selections stamped further ahead of the latest time the server gave us
// than a minute is taken as unstamped (the protocol's "current time"), which the toolkit
// serves the same way and does not take for its clock. Nothing on a platform other than X11.
void GuardSelectionTimes();

// How far ahead of the server's latest time a request's stamp may lie.
inline constexpr unsigned SelectionTimeAheadMs = 60000;
