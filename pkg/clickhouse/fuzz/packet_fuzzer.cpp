// libFuzzer target for the server-side decoder: arbitrary bytes as a server stream, fed in
// pieces, decoded packet by packet with every decoded value read back. Any byte sequence
// must end in complete packets, a shortage or an error: never a crash, an out-of-bounds
// read or an endless loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/clickhouse/protocol.h"

using clickhouse::Cell;
using clickhouse::PacketDecoder;
using clickhouse::ServerPacket;
using clickhouse::wire::Status;

namespace {

// Reads every value of a decoded block, so that the accessors see what the readers built.
std::size_t Touch(const clickhouse::Block& b) {
  std::size_t sum = 0;
  for (const auto& c : b.columns) {
    for (std::size_t row = 0; row < b.rows; ++row) {
      const Cell cell = c.data->At(row);
      sum += cell.text.size() + static_cast<std::size_t>(cell.kind) + cell.u;
      if (!cell.text.empty()) sum += static_cast<unsigned char>(cell.text.back());
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: the stream's revision and whether it starts with the handshake; byte 1: how
  // many bytes arrive at a time.
  const uint64_t revision = (data[0] & 1) ? 54412 : 54453;
  PacketDecoder decoder = (data[0] & 2) ? PacketDecoder() : PacketDecoder(revision);
  const std::size_t chunk = 1 + data[1];
  const char* stream = reinterpret_cast<const char*>(data + 2);
  const std::size_t n = size - 2;

  std::string buffered;
  std::size_t fed = 0;
  ServerPacket packet;
  volatile std::size_t sink = 0;
  for (;;) {
    clickhouse::wire::Reader r(buffered);
    const Status s = decoder.Decode(r, &packet);
    buffered.erase(0, r.pos());
    if (s == Status::kError) break;
    if (s == Status::kOk) {
      sink =
          sink + Touch(packet.block) + packet.exception.message.size() + packet.hello.name.size();
      packet = ServerPacket{};
      continue;
    }
    if (fed == n) break;
    const std::size_t take = chunk < n - fed ? chunk : n - fed;
    buffered.append(stream + fed, take);
    fed += take;
  }
  return 0;
}
