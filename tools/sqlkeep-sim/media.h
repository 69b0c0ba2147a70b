// Backup files of the simulator: statement paths mapped below its data
// folder, and the small file format that marks a file as written by it.
// Nothing outside the data folder is ever created, written or read.
#pragma once

#include <string>
#include <vector>

#include "sim.h"

namespace simtool {

// The first line of every file the simulator writes.
inline constexpr const char *media_mark = "SQLKEEP-SIM MEDIA 1";

// The file's text for these sets (mark, a comment line, one line per set).
std::string format_media(const std::vector<tsrv::media_set> &sets);
// The sets of a file's text: false when the text lacks the mark or a set
// line is malformed or out of order.
bool parse_media(const std::string &text, std::vector<tsrv::media_set> &sets);

// Backup devices as files below a data folder. A statement's path maps to
// ROOT/<its components>: "/x/y.bak" to ROOT/x/y.bak, "C:\Backups\x.bak" to
// ROOT/C/Backups/x.bak (drive letter as a folder, backslash and slash both
// separators), a bare name "x.bak" into the default backup folder, a URL
// "https://acct/c/x.bak" to ROOT/url/https/acct/c/x.bak. Folders are never
// created by a backup to disk: a missing one is path_not_found, as on a
// server; a URL's container path is created, as object storage has none. Refused with access_denied: a ".." component, a path that
// resolves outside ROOT (symbolic links included, checked with realpath at
// every existing level), a folder as the file, and a file or folder that
// cannot be written (also one without any write permission bit: a read-only
// file, as on Windows, refuses even an administrator).
class folder_media : public tsrv::media_store {
   public:
    explicit folder_media(std::string root);  // root: an existing folder, made absolute
    const std::string &root() const { return root_; }

    tsrv::media_error prepare(const std::string &path) override;
    tsrv::media_error read(const std::string &path, std::vector<tsrv::media_set> &sets) override;
    bool write(const std::string &path, const std::vector<tsrv::media_set> &sets,
               std::string &os_error) override;
    tsrv::media_error remove(const std::string &path) override;

    // The file below root_ that path names: ok with file set, or why not
    // (a missing folder is path_not_found). The file itself need not exist.
    tsrv::media_error locate(const std::string &path, std::string &file) const;
    // Makes the folder a statement path names (with its parents) below
    // root_, for the folders the simulated server starts with. False when it
    // cannot be made or leads outside root_.
    bool make_folder(const std::string &folder);

   private:
    std::string root_;
    bool inside(const std::string &resolved) const;
};

}  // namespace simtool
