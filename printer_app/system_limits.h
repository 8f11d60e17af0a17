#pragma once

// The server's own bounds on what clients make it hold: the size of a PNG
// or JPEG it decodes, and the jobs a printer keeps waiting at once.

#include <cstddef>

#include <pappl/pappl.h>

namespace quill::printer_app {

// A picture is decoded whole before it is scaled to the page. A 12-megapixel
// phone photo (4032 x 3024, 36.6 MB as RGB) fits; the widest page is 832
// dots and the longest 7996 lines, so nothing larger than 8192 a side is
// needed, and a 16384 x 16384 image (256 MB grey, 768 MB RGB) is refused.
inline constexpr int kMaxImageSide = 8192;
inline constexpr std::size_t kMaxImageBytes = std::size_t{48} << 20;  // width x height x colours

// Jobs a printer holds at once, printing, waiting or held, before a new one
// is refused as busy. Each keeps its state in memory and its spool file; a
// printer prints a few jobs a minute, so 50 is a long queue (a busy till's
// printer switched off for a quarter of an hour) yet bounds what one
// printer's queue holds.
inline constexpr int kMaxActiveJobs = 50;

// The image limits and every printer's kMaxActiveJobs on `system`, after
// the state is loaded: the state saves both, and loading restores the saved
// ones.
void limitSystem(pappl_system_t* system);

// For PAPPL's printer creation callback: every printer added later gets
// kMaxActiveJobs.
void limitNewPrinter(pappl_printer_t* printer);

}  // namespace quill::printer_app
