/*
 * Finds the supported devices through sysfs, without sending them a command, and tells how each
 * node stands with this process. A device is recognised by running the model's own test on an
 * INQUIRY answer rebuilt from sysfs text, then listed by its address in numeric order. After a
 * scan, the nodes this process holds open are found by comparing file identities with its
 * descriptors. The one SCSI command sent from here is the probe of a silent device.
 */
#include "device_places.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "models.h"

namespace {

// A sysfs attribute as the kernel prints it: the INQUIRY field, newline removed.
std::string ReadAttribute(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether the model's own INQUIRY test, the one the library's scan runs, takes a device of
// this vendor and product identification.
bool Recognised(const SupportedModel& model, const std::string& vendor,
                const std::string& product) {
  std::array<std::uint8_t, 36> inquiry{};
  // Vendor takes bytes 8 to 15 and product bytes 16 to 31, padded with blanks as in a real INQUIRY
  // answer. Longer text is cut to its field, so it cannot spill into the next.
  std::fill(inquiry.begin() + 8, inquiry.begin() + 32, ' ');
  std::memcpy(inquiry.data() + 8, vendor.data(), std::min<std::size_t>(vendor.size(), 8));
  std::memcpy(inquiry.data() + 16, product.data(), std::min<std::size_t>(product.size(), 16));
  return model.test(inquiry.data()) != 0;
}

const SupportedModel* ModelNamed(const std::string& product) {
  for (const SupportedModel& model : kModels) {
    if (product == model.product) return &model;
  }
  return nullptr;
}

// The library asks each node for its address; a device that does not answer is sorted
// apart, so the same question is asked here.
bool AddressAnswers(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A node this user may not open counts as not answering too.
  if (fd < 0) return false;
  sg_scsi_id id{};
  const bool answers = ::ioctl(fd, SG_GET_SCSI_ID, &id) == 0;
  ::close(fd);
  return answers;
}

using FileIdentity = std::tuple<dev_t, ino_t, dev_t>;

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_rdev};
}

}  // namespace

std::vector<DiskPlace> DevicePlaces(const std::string& vendor, const std::string& product) {
  const SupportedModel* model = ModelNamed(product);
  // An unknown product or another vendor gives no places, the same answer as when nothing is
  // attached.
  if (!model || vendor != kSupportedVendor) return {};
  // Linux names each SCSI device's sysfs directory after its address.
  std::vector<std::pair<std::array<unsigned, 4>, std::string>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/scsi_generic", error)) {
    const std::filesystem::path device = entry.path() / "device";
    if (!Recognised(*model, ReadAttribute(device / "vendor"), ReadAttribute(device / "model"))) {
      continue;
    }
    const std::string name = std::filesystem::read_symlink(device, error).filename().string();
    std::array<unsigned, 4> hctl;
    char tail;
    // The %c catches anything after the fourth number: "2:0:0:0" converts 4 fields and passes,
    // "2:0:0:0x" converts 5 and is skipped.
    if (error || std::sscanf(name.c_str(), "%u:%u:%u:%u%c", &hctl[0], &hctl[1], &hctl[2], &hctl[3],
                             &tail) != 4) {
      continue;
    }
    found.emplace_back(hctl, "/dev/" + entry.path().filename().string());
  }
  // The address is compared as numbers, so 2:0:0:0 comes before 10:0:0:0; as text it would come
  // after.
  std::sort(found.begin(), found.end());
  std::vector<DiskPlace> places;
  for (const auto& [a, node] : found) {
    places.push_back({std::to_string(a[0]) + ":" + std::to_string(a[1]) + ":" +
                          std::to_string(a[2]) + ":" + std::to_string(a[3]),
                      node, AddressAnswers(node)});
  }
  return places;
}

bool SystemTellsPlaces() {
  return true;
}

std::vector<std::string> DeviceAddresses(const std::string& vendor, const std::string& product) {
  std::vector<std::string> addresses;
  for (const DiskPlace& place : DevicePlaces(vendor, product)) addresses.push_back(place.address);
  return addresses;
}

std::optional<std::vector<bool>> NodesHeldOpen(const std::vector<DiskPlace>& places) {
  // A node opened here is the same file as the one the library holds: compare what fstat
  // says of each, since the path an open descriptor shows need not be the node's.
  std::vector<std::optional<FileIdentity>> identities;
  for (const DiskPlace& place : places) {
    const int fd = ::open(place.node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    identities.push_back(fd < 0 ? std::nullopt : IdentityOf(fd));
    // Closed before /proc/self/fd is read: a descriptor left open here would make its own node
    // look held.
    if (fd >= 0) ::close(fd);
  }
  std::set<FileIdentity> open;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &fd) != 1) continue;
    if (const auto identity = IdentityOf(fd)) open.insert(*identity);
  }
  // An unreadable descriptor list gives no answer at all, rather than a list that says no node is
  // held.
  if (error) return std::nullopt;
  std::vector<bool> held;
  // A node that could not be opened or examined has no identity and counts as not held.
  for (const auto& identity : identities) held.push_back(identity && open.count(*identity) != 0);
  return held;
}

SilentCause ProbeSilentDevice(const DiskPlace& place) {
  InquiryAnswer answer;
  const int fd = ::open(place.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    answer.systemError = errno;
    return ClassifyInquiryAnswer(answer);
  }
  // INQUIRY with an allocation length of 36, the size of `data`; the two must change together.
  std::uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  std::uint8_t data[36] = {};
  std::uint8_t sense[32] = {};
  sg_io_hdr_t header{};
  header.interface_id = 'S';
  header.dxfer_direction = SG_DXFER_FROM_DEV;
  header.cmd_len = sizeof cdb;
  header.cmdp = cdb;
  header.dxfer_len = sizeof data;
  header.dxferp = data;
  header.mx_sb_len = sizeof sense;
  header.sbp = sense;
  // In milliseconds: the probe waits up to 10 seconds.
  header.timeout = 10000;
  // Success means that the request was carried out, not that the device accepted it; the three
  // status fields and the sense data tell that.
  if (::ioctl(fd, SG_IO, &header) != 0) {
    answer.systemError = errno;
  } else {
    answer.status = header.status;
    answer.hostStatus = header.host_status;
    answer.driverStatus = header.driver_status;
    // `sense` is a local buffer, so the answer is classified before this function returns.
    answer.sense = sense;
    answer.senseLength = std::min<std::size_t>(header.sb_len_wr, sizeof sense);
  }
  ::close(fd);
  return ClassifyInquiryAnswer(answer);
}
