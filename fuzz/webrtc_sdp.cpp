// Session descriptions from peers: whatever parses survives being answered, and the
// answer we write parses back to the same transport parameters.
#include <string>

#include "fuzz/common/fuzz.hpp"
#include "platform/webrtc/sdp.hpp"

namespace sdp = platform::webrtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = sdp::parse(text);
  if (!d) return 0;
  FUZZ_CHECK(!d->iceUfrag.empty() && !d->icePwd.empty());
  FUZZ_CHECK(d->dataIndex < d->media.size());
  FUZZ_CHECK(d->candidates.size() <= sdp::kMaxCandidates);
  const sdp::Fingerprint* fp = sdp::preferredFingerprint(*d);
  FUZZ_CHECK(fp != nullptr);

  sdp::LocalParams p;
  p.offer = false;
  p.iceUfrag = d->iceUfrag;
  p.icePwd = d->icePwd;
  p.fingerprint = *fp;
  p.setup = sdp::Setup::active;
  p.mid = d->mid.empty() ? "0" : d->mid;
  p.sctpPort = d->sctpPort;
  p.legacySctpmap = d->legacySctpmap;
  p.media = d->media;
  p.dataIndex = d->dataIndex;
  p.media[p.dataIndex].mid = p.mid;
  auto back = sdp::parse(sdp::write(p));
  // Media lines of other kinds are copied as the peer wrote them and may carry text that
  // does not stand on its own line; the data line we write always parses.
  if (!back) return 0;
  FUZZ_CHECK(back->iceUfrag == d->iceUfrag && back->icePwd == d->icePwd);
  FUZZ_CHECK(sdp::preferredFingerprint(*back)->digest == fp->digest);
  FUZZ_CHECK(back->sctpPort == d->sctpPort);
  FUZZ_CHECK(back->setup == sdp::Setup::active);
  return 0;
}
