// SPDX-License-Identifier: BSD-2-Clause
// Output files and their names: the checks before anything is written,
// file-name patterns.
#include <climits>
#include <cstdlib>

#include "output/common.h"

namespace mjtool {

namespace output {

pattern_parts split_pattern(const std::string& s) {
    pattern_parts parts;
    std::string* into = &parts.before;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            *into += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '%') {
            *into += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        const bool zero = j < s.size() && s[j] == '0';
        if (zero) ++j;
        int width = 0;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9' && width < 100) {
            width = width * 10 + (s[j] - '0');
            ++j;
        }
        if (j >= s.size() || s[j] != 'd' || width > 20 || parts.found) {
            throw output_error("file name pattern '" + s +
                               "': only one %d, %Nd or %0Nd conversion is allowed");
        }
        parts.found = true;
        parts.zero_pad = zero;
        parts.width = width;
        into = &parts.after;
        i = j;
    }
    return parts;
}


std::optional<file_id> input_file(const std::string& input) {
    struct stat st {};
    if (input.empty()) return std::nullopt;
    const int r = input == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(input.c_str(), &st);
    if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_id{st.st_dev, st.st_ino};
}

namespace {

bool same_file(const struct stat& st, const std::optional<file_id>& input) {
    return input && st.st_dev == input->dev && st.st_ino == input->ino;
}

}  // namespace

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string error_text(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

namespace {

mode_t new_file_mode() {
    // umask(2) can only be read by setting it; once, before any file exists.
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return 0666 & ~mask;
}

// The missing file that `path` names, following symbolic links (relative
// ones from their own folder); `path` itself when it is no link.
std::string dangling_link_target(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size()) throw output_error(error_text(path, errno));
        link.resize(static_cast<size_t>(n));
        at = link[0] == '/' ? link : folder_of(at) + "/" + link;
    }
    throw output_error(error_text(path, ELOOP));
}

}  // namespace

output_plan plan_output(const std::string& path, const std::optional<file_id>& input) {
    output_plan plan;
    struct stat st {};
    if (path == "-") {
        if (::fstat(STDOUT_FILENO, &st) == 0 && same_file(st, input)) {
            throw output_error("standard output is the input file");
        }
        plan.direct = true;
        return plan;
    }
    if (::stat(path.c_str(), &st) == 0) {
        if (same_file(st, input)) {
            throw output_error(path + ": is the input file; the output needs another name");
        }
        if (S_ISDIR(st.st_mode)) throw output_error(error_text(path, EISDIR));
        if (!S_ISREG(st.st_mode)) {
            plan.direct = true;
            plan.target = path;
            return plan;
        }
        // A read-only file stays protected, as an in-place write would find.
        if (::access(path.c_str(), W_OK) != 0) throw output_error(error_text(path, errno));
        // Through a symbolic link, the file it names is replaced, not the link.
        char resolved[PATH_MAX];
        plan.target = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
        plan.mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        // A dangling symbolic link is written through, as a shell's `>`
        // does: its target is created and the link stays.
        plan.target = dangling_link_target(path);
        plan.mode = new_file_mode();
    } else if (errno != ENOTDIR) {
        throw output_error(error_text(path, errno));
    }
    // Name the folder: "out: No such file or directory" reads as if the tool
    // had looked for an input called out.
    const std::string folder = folder_of(plan.target.empty() ? path : plan.target);
    const std::string where = path + ": the output folder " + folder;
    struct stat fst {};
    if (::stat(folder.c_str(), &fst) != 0) {
        if (errno == ENOENT) throw output_error(where + " does not exist");
        if (errno == ENOTDIR) throw output_error(where + " does not exist (a part of its path is a file)");
        throw output_error(where + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(fst.st_mode)) throw output_error(where + " is a file, not a folder");
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw output_error(where + " cannot be written: " + std::strerror(errno));
    }
    return plan;
}

}  // namespace output

using namespace output;

bool has_frame_pattern(const std::string& path) { return split_pattern(path).found; }

std::string expand_frame_pattern(const std::string& pattern, uint64_t index) {
    const pattern_parts parts = split_pattern(pattern);
    if (!parts.found) return parts.before;
    std::string digits = std::to_string(index);
    if (digits.size() < static_cast<size_t>(parts.width)) {
        digits.insert(0, static_cast<size_t>(parts.width) - digits.size(), parts.zero_pad ? '0' : ' ');
    }
    return parts.before + digits + parts.after;
}

}  // namespace mjtool
