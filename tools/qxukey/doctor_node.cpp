// May this user read and write a key's node: what its owner, mode and POSIX ACL say, and what an
// open says.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/hidraw_nodes.h"
#include "tools/qxukey/doctor_checks.h"

namespace qxcli::doctor {
namespace {

std::string UserName(uid_t uid) {
  if (passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  if (group* gr = ::getgrgid(gid)) return gr->gr_name;
  return std::to_string(gid);
}

std::string Octal(mode_t mode) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(mode & 07777));
  return b;
}

bool InGroup(const Who& who, gid_t gid) {
  return gid == who.gid || std::find(who.groups.begin(), who.groups.end(), gid) != who.groups.end();
}

bool ReadWrite(acl_permset_t perms) { return acl_get_perm(perms, ACL_READ) == 1 && acl_get_perm(perms, ACL_WRITE) == 1; }

// The access check of POSIX ACLs for read and write: the owner entry, else a named user entry, else
// the group entries that match (any granting is enough), else others; named entries and groups are
// limited by the mask.
bool AclGrantsReadWrite(acl_t acl, const Who& who, uid_t owner, gid_t ownerGroup) {
  acl_entry_t e;
  bool haveMask = false, maskRw = true;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t p;
    if (acl_get_tag_type(e, &tag) == 0 && tag == ACL_MASK && acl_get_permset(e, &p) == 0) {
      haveMask = true;
      maskRw = ReadWrite(p);
    }
  }
  bool groupMatched = false, groupGrants = false;
  std::optional<bool> other;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t p;
    if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &p) != 0) continue;
    const bool rw = ReadWrite(p);
    switch (tag) {
      case ACL_USER_OBJ:
        if (who.uid == owner) return rw;
        break;
      case ACL_USER: {
        auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
        const bool me = q && *q == who.uid;
        acl_free(q);
        if (me && who.uid != owner) return rw && maskRw;
        break;
      }
      case ACL_GROUP_OBJ:
        if (InGroup(who, ownerGroup)) {
          groupMatched = true;
          groupGrants = groupGrants || (rw && (!haveMask || maskRw));
        }
        break;
      case ACL_GROUP: {
        auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
        if (q && InGroup(who, *q)) {
          groupMatched = true;
          groupGrants = groupGrants || (rw && maskRw);
        }
        acl_free(q);
        break;
      }
      case ACL_OTHER: other = rw; break;
      default: break;
    }
  }
  if (groupMatched) return groupGrants;
  return other.value_or(false);
}

}  // namespace

Finding CheckKeyNode(const std::string& devnode, const std::string& instance, const Who& who) {
  Finding f;
  f.check = "key " + devnode;
  f.facts = {{"node", devnode}, {"instance", instance}, {"acl_source", "POSIX ACL via libacl"}};
  // An O_PATH descriptor needs no access to the node, and its /proc link names the very file that
  // was opened (also where the node is not where its name says, as under a test bed).
  int pathFd = ::open(devnode.c_str(), O_PATH | O_CLOEXEC);
  struct stat st {};
  if (pathFd < 0 || ::fstat(pathFd, &st) != 0) {
    f.verdict = Verdict::kFix;
    f.detail = std::string("the node is not there: ") + std::strerror(errno);
    f.fix = "unplug the key and plug it in again";
    if (pathFd >= 0) ::close(pathFd);
    return f;
  }
  const std::string owner = UserName(st.st_uid), grp = GroupName(st.st_gid);
  f.facts["owner"] = owner;
  f.facts["group"] = grp;
  f.facts["mode"] = Octal(st.st_mode);
  std::string aclText = "unreadable";
  std::optional<bool> aclSays;
  acl_t acl = acl_get_file(("/proc/self/fd/" + std::to_string(pathFd)).c_str(), ACL_TYPE_ACCESS);
  if (acl) {
    if (char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE)) {
      aclText = text;
      acl_free(text);
    }
    f.facts["acl_extended"] = acl_equiv_mode(acl, nullptr) == 1;
    aclSays = AclGrantsReadWrite(acl, who, st.st_uid, st.st_gid);
    acl_free(acl);
  } else {
    aclText += std::string(" (") + std::strerror(errno) + ")";
  }
  ::close(pathFd);
  f.facts["acl"] = aclText;
  if (aclSays) f.facts["acl_grants_read_write"] = *aclSays;

  int fd = ::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int openErrno = errno;
  if (fd >= 0) ::close(fd);
  f.facts["opens"] = fd >= 0;
  const std::string found = "owner " + owner + ":" + grp + ", mode " + Octal(st.st_mode) + ", ACL " + aclText +
                            " (POSIX ACL via libacl)";
  if (fd >= 0) {
    f.detail = found + ": this user may read and write it";
    return f;
  }
  f.verdict = Verdict::kFix;
  f.facts["error"] = std::strerror(openErrno);
  f.detail = found + ": " + std::strerror(openErrno) + " for " + UserName(who.uid);
  if (openErrno == EACCES || openErrno == EPERM)
    f.fix = "install 70-qxukey.rules in /etc/udev/rules.d, then `udevadm control --reload && udevadm trigger "
            "--subsystem-match=hidraw`, and use the key from the logged-in desktop session";
  else
    f.fix = "unplug the key and plug it in again";
  return f;
}

std::vector<Finding> CheckKeyNodes(const Who& who) {
  std::vector<Finding> out;
  std::vector<qx::hid::HidrawNode> nodes;
  std::string error;
  if (!qx::hid::ListHidrawNodes(nodes, &error)) {
    Finding f;
    f.check = "keys";
    f.verdict = Verdict::kFix;
    f.detail = error;
    f.fix = "the system's device manager (udev) must run";
    return {f};
  }
  for (const auto& n : nodes) {
    if (n.vendor == 0x0925 && n.product == 0x1234) out.push_back(CheckKeyNode(n.devnode, n.instance, who));
  }
  if (out.empty()) {
    Finding f;
    f.check = "keys";
    f.verdict = Verdict::kFix;
    f.detail = "no hidraw node of vendor 0925 product 1234";
    f.fix = "plug the key in (`lsusb -d 0925:1234` shows whether the system sees it)";
    f.facts = {{"nodes", 0}};
    out.push_back(f);
  }
  return out;
}

}  // namespace qxcli::doctor
