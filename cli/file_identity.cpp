/*
 * Compares files by what the system says they are, so that two spellings of one file match. A path
 * becomes a device and inode or, where nothing exists yet, a folder and a name; part_of_database
 * then holds that identity against the database's own and those of the names SQLite puts beside
 * it. planted_link works apart from this and looks at the link itself, not at where it leads.
 */
#include "file_identity.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <veltro/dalvora.h>

#include "shown_name.h"

namespace veltro::cli {

namespace {

std::string folder_of(const std::string &path)
{
    // "/x" gives "/", since an empty string would name no folder, and "x" gives ".".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a dangling link leads to, its links followed; the path itself
// when it is no link. Gives up after as many links as the system follows.
std::string through_links(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return path;
        // readlink writes no ending null, so its count sets the length.
        target.resize(static_cast<std::size_t>(n));
        // A relative target is read from the link's own folder: "a/l" pointing to "../b" becomes
        // "a/../b".
        path = !target.empty() && target[0] == '/' ? target : folder_of(path) + "/" + target;
    }
    return path;
}

struct Companion {
    const char *suffix;
    const char *what;
};
const Companion companions[] = {{"-journal", "the journal of the database"},
                                {"-wal", "the write-ahead log of the database"},
                                {"-shm", "the shared-memory index of the database"}};

}  // namespace

FileIdentity identity_of(const std::string &path)
{
    FileIdentity id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.known = id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    // stat also fails on a dangling link, so the identity is that of the file a write through the
    // link would create.
    const std::string leads_to = through_links(path);
    if (::stat(folder_of(leads_to).c_str(), &st) != 0) return id;
    id.known = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.name = name_of(leads_to);
    return id;
}

bool same_file(const FileIdentity &a, const FileIdentity &b)
{
    // An existing file's name stays empty, so hard links to one file match; an unknown identity
    // matches nothing, not even itself.
    return a.known && b.known && a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

std::string part_of_database(const std::string &path, const std::string &db)
{
    const char *file = dalvora_database_file(db.c_str());
    if (!file) return {};
    const std::string spelled = file;
    const FileIdentity written = identity_of(path);
    if (!written.known) return {};
    const std::string shown = "\"" + shown_name(db) + "\"";
    if (same_file(written, identity_of(spelled))) return "the database " + shown;
    // SQLite names the files beside the database after the file its name
    // leads to, and a name given through a link is checked as well.
    std::string real = spelled;
    // realpath fails while the database does not exist, and the spelled name then serves for both.
    if (char *r = ::realpath(spelled.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    for (const Companion &c : companions)
        for (const std::string &base : {spelled, real})
            if (same_file(written, identity_of(base + c.suffix))) return std::string(c.what) + " " + shown;
    return {};
}

std::string planted_link(const std::string &path)
{
    struct stat link, folder;
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
    if (link.st_uid == ::geteuid()) return {};
    // Both the foreign owner and the shared folder are needed: mode 1777 counts as shared, 0755
    // does not.
    if (::stat(folder_of(path).c_str(), &folder) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    return "it is a symbolic link that another user owns, in a folder that others can write, and such a link is "
           "not followed; give the file it points to";
}

}  // namespace veltro::cli
