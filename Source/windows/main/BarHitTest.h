// The open menus' hit test on ASEM machines. On a personal computer whose OEM manufacturer
// text contains "asem" (in any letter case), a left button press outside every open menu
// does not close the menus; every other press, and every press on any other machine, takes
// the menus' normal course.
#pragma once

// Whether this machine's OEM manufacturer is ASEM; set once at start-up and read by the hit
// test.
extern bool AsemPCDetected;

// The manufacturer check: the machine's "Manufacturer" value of
// "SOFTWARE\Microsoft\PCHealth\HelpSvc\OEMInfo" contains "asem", without regard to letter
// case. Nothing is written.
bool IsAsemPC();

// The unit's start-up: AsemPCDetected := IsAsemPC(), and the application-wide hit test
// installed (once) on the running application.
void BarHitTestStartup();

// Installs the hit test on the running application, once; the start-up calls it.
void InstallBarHitTest();
