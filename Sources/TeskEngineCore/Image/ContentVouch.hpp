#pragma once

// A root server's word that a content directory of the store holds what a
// registry sent for its digest.
//
// Under a root server the machine user owns the repositories, so it can make
// a content directory `sha256:...` whole before any pull does, with bytes of
// its own; its files and owner look exactly like those a pull leaves. What it
// cannot make is an attribute in the kernel's trusted namespace: only a
// process with CAP_SYS_ADMIN can set or even read one. A root pull sets it
// on the content it fetched, naming the digest, and takes existing content
// as whole only when the attribute is there and names the same digest. A
// directory made first, or moved to another digest's name, is fetched again.
//
// Contract:
// - `vouch` sets the attribute when the process is root; elsewhere, and
//   where the file system keeps no such attributes, it does nothing but
//   log (the content is then fetched again by the next root pull that
//   meets it).
// - `vouchedFor` is true when the store serves no other user than the
//   process's own (the store tells: nobody else could have planted the
//   content), or when the directory carries the attribute with exactly
//   `digest`.
// - Both work on the opened directory, never on a path.

#include <string>

namespace tesk {

class CheckedDirectory;

namespace ContentVouch {

void vouch(const CheckedDirectory& content, const std::string& digest);
bool vouchedFor(const CheckedDirectory& content, const std::string& digest, bool storeServesAnotherUser);

// The same word for a place a root process made for one purpose (an
// import's own directory in tmp), so that its sweep removes, as root, only
// what it made: the machine user can rename anything of root's in tmp to a
// name the sweep looks at, but cannot set this. `markMadeFor` sets it when
// the process is root, true when the place bears it then (or, outside
// root, needs none); `unmarkMadeFor` takes it off (throws when it cannot),
// for a time in which the place may hold what is not its own; `madeFor` is
// true outside a root process (nobody else writes where it sweeps) or when
// the attribute names `purpose`.
bool markMadeFor(const CheckedDirectory& place, const std::string& purpose);
void unmarkMadeFor(const CheckedDirectory& place);
bool madeFor(const CheckedDirectory& place, const std::string& purpose);

}  // namespace ContentVouch

}  // namespace tesk
