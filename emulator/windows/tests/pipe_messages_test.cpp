// The pipe's messages: what is encoded reads back the same, and nothing else is read.
#include <gtest/gtest.h>

#include "pipe_messages.h"

namespace emulator::pipe {
namespace {

// A valid data-out request that the tests send through the codec whole, cut short, or with one
// thing changed. Its parts agree: transferLength, the size of dataOut and the length in the CDB
// are all 4. That matters because the decoder refuses a body whose parts disagree, so a case built
// on this sample fails for its own change and not for some other flaw.
Request SamplePassThrough() {
  Request r;
  r.op = Op::kPassThrough;
  r.handle = 0x7E000007;
  r.cdb = {0x3B, 0x04, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x04, 0x00};
  r.dataIn = kDataOut;
  r.transferLength = 4;
  r.bufferAddress = 0x12345670;
  r.timeoutSeconds = 120;
  r.senseLength = 24;
  r.dataOut = {1, 2, 3, 4};
  return r;
}

Reply SampleReply() {
  Reply r;
  r.op = Op::kPassThrough;
  r.scsiStatus = 2;
  r.moved = 3;
  // Sense cut short, as a caller may ask for: byte 7 announces 10 more bytes after the first 8, 18
  // in all, and 14 are here.
  r.sense = {0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
  r.dataIn = {9, 8, 7};
  return r;
}

TEST(PipeMessages, RequestsAndRepliesReadBackAsWritten) {
  const Request sent = SamplePassThrough();
  const std::optional<Request> got = DecodeRequest(EncodeRequest(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->op, sent.op);
  EXPECT_EQ(got->handle, sent.handle);
  EXPECT_EQ(got->cdb, sent.cdb);
  EXPECT_EQ(got->dataIn, sent.dataIn);
  EXPECT_EQ(got->transferLength, sent.transferLength);
  EXPECT_EQ(got->bufferAddress, sent.bufferAddress);
  EXPECT_EQ(got->timeoutSeconds, sent.timeoutSeconds);
  EXPECT_EQ(got->senseLength, sent.senseLength);
  EXPECT_EQ(got->dataOut, sent.dataOut);

  Request open;
  open.op = Op::kOpen;
  open.path = "\\\\.\\PhysicalDrive3";
  ASSERT_TRUE(DecodeRequest(EncodeRequest(open)));
  EXPECT_EQ(DecodeRequest(EncodeRequest(open))->path, open.path);

  const Reply reply = SampleReply();
  const std::optional<Reply> back = DecodeReply(EncodeReply(reply));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->scsiStatus, 2);
  EXPECT_EQ(back->moved, 3u);
  EXPECT_EQ(back->sense, reply.sense);
  EXPECT_EQ(back->dataIn, reply.dataIn);

  Reply extents;
  extents.op = Op::kVolumeExtents;
  // The first length needs more than 32 bits; a codec that kept only the low half would give back
  // 0x23456789.
  extents.extents = {{4, 1u << 20, 0x123456789ull}, {5, 0, 1}};
  const std::optional<Reply> e = DecodeReply(EncodeReply(extents));
  ASSERT_TRUE(e);
  ASSERT_EQ(e->extents.size(), 2u);
  EXPECT_EQ(e->extents[0].length, 0x123456789ull);
  EXPECT_EQ(e->extents[1].diskNumber, 5u);

  // An error carries nothing else.
  Reply failed = SampleReply();
  // The sense and data of the sample are still filled in, so their absence after decoding is the
  // work of the codec.
  failed.error = win_error::kIoDevice;
  const std::optional<Reply> f = DecodeReply(EncodeReply(failed));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, win_error::kIoDevice);
  EXPECT_TRUE(f->dataIn.empty());
}

TEST(PipeMessages, ShortLongAndInconsistentBodiesAreRefused) {
  const std::vector<std::uint8_t> request = EncodeRequest(SamplePassThrough());
  const std::vector<std::uint8_t> reply = EncodeReply(SampleReply());
  // Every proper prefix is tried, the empty one included, so a cut inside any field has to be
  // noticed.
  for (std::size_t n = 0; n < request.size(); ++n) {
    EXPECT_FALSE(DecodeRequest(std::span(request).first(n))) << n;
  }
  for (std::size_t n = 0; n < reply.size(); ++n) {
    EXPECT_FALSE(DecodeReply(std::span(reply).first(n))) << n;
  }
  std::vector<std::uint8_t> longer = request;
  longer.push_back(0);
  EXPECT_FALSE(DecodeRequest(longer));

  struct Case {
    const char* what;
    void (*change)(Request&);
  };
  // The encoder writes these requests without complaint; it is the decoder that must refuse them.
  const Case cases[] = {
      {"no CDB", [](Request& r) { r.cdb.clear(); }},
      {"a CDB of 17 bytes", [](Request& r) { r.cdb.resize(17); }},
      {"data out of another length", [](Request& r) { r.dataOut.push_back(0); }},
      {"data out with a data-in request", [](Request& r) { r.dataIn = kDataIn; }},
      {"a direction SPTI has not", [](Request& r) { r.dataIn = 3; }},
      {"more data than the adapter takes",
       [](Request& r) {
         // Length and data grow together, so they still agree and only the size limit can refuse
         // the request.
         r.transferLength = kMaxData + 1;
         r.dataOut.resize(kMaxData + 1);
       }},
  };
  for (const Case& c : cases) {
    Request r = SamplePassThrough();
    c.change(r);
    EXPECT_FALSE(DecodeRequest(EncodeRequest(r))) << c.what;
  }
  Request path;
  path.op = Op::kOpen;
  path.path.assign(kMaxPath + 1, 'x');
  EXPECT_FALSE(DecodeRequest(EncodeRequest(path)));
  EXPECT_FALSE(DecodeRequest(std::vector<std::uint8_t>{0}));  // no op 0
  EXPECT_FALSE(DecodeRequest(std::vector<std::uint8_t>{kLastOp + 1, 0, 0, 0, 0}));
  Request control;
  control.op = Op::kVolumeControl;
  std::vector<std::uint8_t> bytes = EncodeRequest(control);
  // Relies on the action being the last byte of an encoded volume control; a field added after it
  // would make this line change something else.
  bytes.back() = 4;  // no such action
  EXPECT_FALSE(DecodeRequest(bytes));

  Reply tooMany;
  tooMany.op = Op::kVolumeExtents;
  tooMany.extents.resize(kMaxExtents + 1);
  EXPECT_FALSE(DecodeReply(EncodeReply(tooMany)));
}

TEST(PipeMessages, FramesAnnounceWhatABodyMayBe) {
  // The three low bytes differ, so a writer and a reader that disagree on byte order would not
  // give the same number back.
  const auto header = FrameHeader(0x10203);
  EXPECT_EQ(FrameLength(header), 0x10203u);
  // An empty body is no frame. The upper limit is inclusive: kMaxFrame itself is accepted and one
  // more is not.
  EXPECT_FALSE(FrameLength(FrameHeader(0)));
  EXPECT_EQ(FrameLength(FrameHeader(kMaxFrame)), kMaxFrame);
  EXPECT_FALSE(FrameLength(FrameHeader(kMaxFrame + 1)));
}

}  // namespace
}  // namespace emulator::pipe
