// The library's strings. Texts with %1 and %2 are patterns for FormatMessage; the callers say
// what the inserts are (mostly the product name and a drive letter).
#include <utility>

#include "programs/res/internal.h"

namespace vynwcres::detail {

namespace {

// The groups follow the subject, not the number, so search the whole table before taking a new id.
// What %1 and %2 stand for changes from entry to entry: in 5002 they are the drive's name and
// letter, so "Disc1" and "E" give "The disc in drive E: (Disc1) holds no files.", while in 5108
// both are the product name. An insert may move within its sentence but must keep its number. In a
// pattern, a literal percent sign has to be written %%, and an exclamation mark right after an
// insert would be read as the start of a format.
const std::pair<uint32_t, const char*> kStrings[] = {
    // Make compatible (%1 the drive's name, %2 its letter).
    {5002, "The disc in drive %2: (%1) holds no files.\n\nMake it compatible anyway?"},
    {5003,
     "The disc in drive %2: (%1) cannot be made compatible now: it has no session that can be "
     "closed, it is compressed, or files on it are still open. Close every file on the disc and "
     "try again."},
    {5004, "The disc could not be made compatible."},
    {5040, "The disc can now be read in other drives."},
    {5042, "Insert the disc to make compatible into drive %2: (%1), then choose OK."},
    {5104, "Once finalised, nothing more can be written to the disc. Finalise it?"},
    // The controller's questions (%1 the product name).
    {5008, "%1 is formatting a disc. Wait until the format has finished."},
    {5079,
     "Another program is formatting a disc with %1. Ending now may leave that disc unusable.\n\n"
     "End anyway?"},
    {5096, "%1 is still working with a disc. Ending now may lose data written to it.\n\nEnd anyway?"},
    {5099, "%1 is busy with a disc. Try again when it has finished."},
    {5076, "The drives are enabled again for %1."},
    {5080,
     "Windows CD recording uses a drive that %1 can also use.\n\nLet %1 use every drive again?"},
    // Format progress.
    {5011, "Stop formatting? The disc cannot be used until it is formatted again."},
    {5012, "Formatting in the background"},
    {5025, "Formatting"},
    {5026, "Waiting to start"},
    {5029, "Full format"},
    {5043, "Quick format"},
    {5030, "Hardware compression"},
    {5061, "Software compression"},
    {5037, "No compression"},
    {5083,
     "The disc can be used now. Formatting goes on in the background while you write to it."},
    // Results of an operation.
    {5022, "The format has finished."},
    {5016, "The format failed."},
    {5017, "The format failed: the system ran out of memory."},
    {5019, "The format failed: the disc was removed."},
    {5098, "The format failed: the disc is full."},
    {5021, "The format failed: the disc could not be read."},
    {5023, "The format failed: the disc could not be written."},
    {5024, "The format failed: the disc is write-protected."},
    {5014, "The format was cancelled."},
    {5015, "The format failed: the drive is disabled."},
    {5018, "The format failed: the disc is damaged."},
    {5020, "The format failed: the disc was changed."},
    {5073, "The format failed: a name is too long."},
    // Format done.
    {5112, " Discs of this kind can be read in other drives once they are made compatible."},
    {5090, "OK"},
    {5113, "Help"},
    // Mount progress.
    {5035, "Stop preparing the disc? It cannot be used until it is prepared again."},
    {5036, "The disc was repaired and can be used."},
    // Properties and numbers.
    {5031, "KB"},
    {5072, "Unknown"},
    {5044, "The new settings take effect when Windows is restarted."},
    {5071, "RUNDLL32.EXE SHELL32.DLL,Control_RunDLL hdwwiz.cpl"},
    // Context menu (item text, help text).
    {5045, "Make &Compatible"},
    {5046, "Makes the disc readable in other drives."},
    {5049, "&Eject"},
    {5050, "Ejects the disc."},
    {5051, "&Mount with %1"},
    {5052, "Mounts the disc so that its files can be used."},
    {5053, "&Format..."},
    {5054, "Formats the disc for writing files."},
    // Property page and About box.
    {5074, "Writes files on CD and DVD discs as on any other drive."},
    {5087, "Version %1"},
    {5088, "Build %1 %2"},
    {5089, "Made by %1"},
    {5091, "Help needs Internet Explorer, which is not installed."},
    {5092, "About %1"},
    {5102, "&Use this drive with %1"},
    {5105, "Disc label"},
    {5116, "Show every warning again, including those you asked not to see?"},
    // Notification titles and Explorer prompts.
    {5094, "%1 - drive %2:"},
    {5106, "The disc is blank. Format it with %1 now?"},
    {5107, "The disc is not formatted for %1. Format it now?"},
    // Errors and warnings (%1 and %2 the product name).
    {5108,
     "%1 cannot use the drive: another program holds it. Close that program, then try again "
     "with %2."},
    {5109, "%1 cannot format this disc."},
    {5110, "Format"},
    {5114, "The disc is read-only: %1 cannot write to it."},
    {5115, "The volume is read-only: %1 cannot write to it."},
    {8100, "The disc is in use."},
    {8101, "Files on the disc are still open."},
    {8102, "Close every program that uses the disc, then try again."},
    // Dual-layer media.
    {6000, "This disc has two layers. Only the first layer is used."},
    {6001, "This disc has two layers. Writing to it takes longer than to a single-layer disc."},
};

}  // namespace

// Some entries are more than plain wording, and a rewrite has to respect that. 5071 is a command
// line, so translating it would break it. 5112 begins with a space so that it can follow another
// sentence. An '&' in a menu text marks the access key, and each such text has its help text under
// the next number, as 5045 and 5046 do.
void AddStrings(platform::user::ResourceTable* table) {
  // Each entry is stored under its id and replaces whatever was there, so with a repeated id the
  // later row wins without any error. The binding is a reference into the constant table, so the
  // loop itself copies no pairs. The patterns are stored unexpanded: whoever loads one must supply
  // as many inserts as its highest number, two for 5088 and one for 5087.
  for (const auto& [id, text] : kStrings) table->strings[id] = text;
}

}  // namespace vynwcres::detail
