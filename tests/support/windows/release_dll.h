#pragma once
// Where a Windows test program finds the release DLL it drives, wherever the program lies.
#include <string>

namespace orvane::test {

// The release DLL, as a full path in UTF-8: where the build tree holds it, relative to the
// program's own folder (ORVANE_RELEASE_DLL_FROM_PROGRAM), or, where nothing lies there, the
// orvane_adapters.dll beside the program, as in the test kit. The program carries no path
// of the machine that built it, so the kit runs from any folder of any machine.
std::string ReleaseDllPath();

}  // namespace orvane::test
