// update_replay NODE SCRIPT: issues a recorded list of device commands on a SCSI generic
// node with bare SG_IO ioctls, one after another, and nothing else: no scan, no lock, no
// checks beyond whether each command came back GOOD. update_replay_bench makes the list
// from qor-emu's log of a romtool-cli update and times this program against the update.
//
// SCRIPT is a list of records, each:
//   u8 flags      bit 0: a status-block read to repeat, 1 ms apart, until the block's state
//                 word (bytes 4-7, little-endian) has its finished bit (bit 0)
//   u8 direction  0 none, 1 from the device, 2 to the device
//   u8 cdb length
//   u32 length    data bytes, in this machine's byte order
//   the CDB, then for a command to the device its data
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

constexpr std::uint8_t kPollUntilFinished = 0x01;
constexpr unsigned kTimeoutMs = 120000;
constexpr int kMostPolls = 120000;  // two minutes of 1 ms polls

struct Record {
  std::uint8_t flags = 0, direction = 0, cdbLength = 0;
  std::uint32_t length = 0;
  const std::uint8_t* cdb = nullptr;
  const std::uint8_t* data = nullptr;
};

bool Parse(const std::vector<std::uint8_t>& script, std::vector<Record>& records) {
  std::size_t at = 0;
  while (at < script.size()) {
    Record r;
    if (script.size() - at < 7) return false;
    r.flags = script[at];
    r.direction = script[at + 1];
    r.cdbLength = script[at + 2];
    std::memcpy(&r.length, &script[at + 3], sizeof r.length);
    at += 7;
    if (r.direction > 2 || r.cdbLength < 6 || r.cdbLength > 16 ||
        script.size() - at < r.cdbLength) {
      return false;
    }
    r.cdb = &script[at];
    at += r.cdbLength;
    if (r.direction == 2) {
      if (script.size() - at < r.length) return false;
      r.data = &script[at];
      at += r.length;
    }
    records.push_back(r);
  }
  return true;
}

bool Issue(int fd, const Record& r, std::uint8_t* in) {
  static constexpr int kDirections[] = {SG_DXFER_NONE, SG_DXFER_FROM_DEV, SG_DXFER_TO_DEV};
  std::uint8_t cdb[16], sense[32];
  std::memcpy(cdb, r.cdb, r.cdbLength);
  sg_io_hdr_t hdr{};
  hdr.interface_id = 'S';
  hdr.dxfer_direction = kDirections[r.direction];
  hdr.cmd_len = r.cdbLength;
  hdr.cmdp = cdb;
  hdr.mx_sb_len = sizeof sense;
  hdr.sbp = sense;
  hdr.dxfer_len = r.direction == 0 ? 0 : r.length;
  hdr.dxferp = r.direction == 2 ? const_cast<std::uint8_t*>(r.data) : in;
  hdr.timeout = kTimeoutMs;
  return ::ioctl(fd, SG_IO, &hdr) == 0 && (hdr.info & SG_INFO_OK_MASK) == SG_INFO_OK &&
         hdr.resid == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_replay NODE SCRIPT\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::vector<std::uint8_t> script{std::istreambuf_iterator<char>(file), {}};
  std::vector<Record> records;
  if (!file.is_open() || !Parse(script, records)) {
    std::fprintf(stderr, "update_replay: %s is not a command list\n", argv[2]);
    return 2;
  }
  std::uint32_t most = 0;
  for (const Record& r : records) {
    if (r.direction == 1 && r.length > most) most = r.length;
  }
  std::vector<std::uint8_t> in(most);

  const int fd = ::open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    bool good = Issue(fd, r, in.data());
    if (good && (r.flags & kPollUntilFinished)) {
      for (int polls = 0; good && (in[4] & 0x01) == 0; ++polls) {
        if (polls == kMostPolls) good = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        good = good && Issue(fd, r, in.data());
      }
    }
    if (!good) {
      std::fprintf(stderr, "update_replay: command %zu (opcode %02X) failed\n", i, r.cdb[0]);
      ::close(fd);
      return 1;
    }
  }
  ::close(fd);
  return 0;
}
