#pragma once

// The image store's content directories and tag links below a repository:
// the holds that keep content a pull or a Copy still fills from every sweep,
// the placing of whole content and of a tag by one rename each, and the
// sweep of content that calls killed before their tag left. Everything is
// reached from the repository's checked descriptor, never by a path looked
// up again. Identity: none of its own; it works as the calling thread.
//
// A content directory ("sha256:..." names, which no tag can take) is held in
// use by a shared flock on a description of its own (ContentInUse); a sweep
// or a removal takes it exclusively first (holdForRemoval), so whatever a
// running call holds stays. Other processes see the holds too.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk::imagestore {

// A failure that says the entry went meanwhile.
bool vanished(const std::error_code& ec);

// Sixteen hex digits, for names of the store's partials.
std::string uniqueSuffix();

// The names rotated to start at a random one: a sweep that stops at a bound
// leaves another part each time for the next to reach.
std::vector<std::string> fromRandomPlace(std::vector<std::string> names);

// Content a pull or a copy is filling, until its tag names it; released
// when the pull or copy ends, also when it is killed.
class ContentInUse {
public:
    // Waits while a sweep holds the directory.
    explicit ContentInUse(const CheckedDirectory& content);
    // Whether `name` of the repository is still this directory: a sweep may
    // have removed it between its making and this lock.
    bool isAt(const CheckedDirectory& repository, const std::string& name) const;

private:
    FileDescriptor fd_;
};

// A directory of the call's own, made beside others and held in use from the
// start (a pull's content until its tag names it, a Copy's partial), so that
// no sweep of what dead calls left takes it. A sweep that removed it before
// the lock was taken leaves a fresh one to make; a few rounds at most.
struct HeldDirectory {
    std::string name;
    CheckedDirectory directory;
    std::unique_ptr<ContentInUse> inUse;
};
HeldDirectory makeHeldDirectory(const CheckedDirectory& parent, const std::function<std::string()>& freshName);

// The content directory the name holds now, held in use; nullopt when it
// holds no directory (nothing yet, or a link or file put there).
std::optional<std::pair<CheckedDirectory, std::unique_ptr<ContentInUse>>> holdExistingContent(
    const CheckedDirectory& repository, const std::string& name);

// An exclusive hold on the content directory `name` for its removal; none
// while a pull or copy fills it.
std::optional<FileDescriptor> holdForRemoval(const CheckedDirectory& repository, const std::string& name);

// Whole content as the store makes it: every bundle file, each a regular
// file, looked at from the content's descriptor. Links for its files are not
// the store's and vouch for nothing.
bool holdsWholeContent(const CheckedDirectory& content);

// The content a tag link in the repository names, when it lies beside the
// link (the only place the store puts content): its name there.
std::optional<std::string> contentBeside(const CheckedDirectory& repository, const std::string& tag);

// A name "<digest><kind><suffix>", the suffix as uniqueSuffix makes it:
// what the store names a partial of that kind.
bool isDigestPartial(const std::string& name, std::string_view kind);
// The name a pull gives the content it fills, "<digest>.pull-<suffix>".
bool isPullPartial(const std::string& name);

// Content directories that no tag names and no pull or copy holds: what one
// killed before its tag left, often gigabytes that no listing shows. Checked
// again under the sweep's own exclusive lock, so a pull that tagged its
// content meanwhile keeps it. Failures are logged; the caller goes on.
void sweepDeadContent(const CheckedDirectory& repository);

// Puts the filled content `fresh` at the digest's name in one rename:
// readers of the name see the old content or the new, never a half.
// Whatever the name held (content fetched before, a link or a file put
// there) is swapped out and removed.
void placeContent(const CheckedDirectory& repository, const std::string& fresh, const std::string& digest);

// What a placed content directory replaced, now at `name`: removed unless a
// pull or copy still holds it, for the sweep of dead content to meet later.
// Failures are logged.
void removeReplacedContent(const CheckedDirectory& repository, const std::string& name);

// Points the tag at `content` by one rename, so the tag never points nowhere
// in between. A real directory there may be another repository and stays
// (ImageBundleError::alreadyExists).
void setTagAt(const CheckedEntry& tag, const std::filesystem::path& content);

}  // namespace tesk::imagestore
