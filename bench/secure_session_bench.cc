// Cost of the secure session: a whole negotiation with both sides in this process, and frames of
// a 40-byte VSP message, each beside the bare OpenSSL cost of the same cryptographic work (the
// floor): the EC operations of a negotiation, and one AES-128-GCM seal (and open) of 40 bytes
// through EVP. The outbound frame is measured with its durability work (a durable reservation of
// counters every kOutboundReservation frames, amortised), and the reservation write (a synced
// "session.info" replaced in a synced directory) on its own. The store lives under TMPDIR
// (/tmp by default): point it at the board's real storage to see its sync cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/Logger.h"
#include "core/Timer.h"
#include "core/Utils.h"
#include "peripherals/VSPMessage.h"
#include "softhub/EcP256.h"
#include "softhub/SoftHubSetup.h"
#include "softhub/VSPSession.h"

namespace {

using velto::EcP256::KeyPtr;
using velto::Status;
using Bytes = std::vector<unsigned char>;

const char kDeviceId[] = "00112233445566778899aabbccddeeff";
constexpr int kCountersPerKey = 60000;  // re-keyed before the outbound counter is used up

const Bytes kRecord = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // key
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                     // IV base
                       0, 0, 0, 0};

// A loaded association store with fresh keys in a temporary directory, and the server's key.
struct Store {
  std::string dir;
  KeyPtr server;
  std::shared_ptr<velto::SoftHubSetup> setup;

  Store() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/secure_session_bench.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    dir = pattern + "/";
    KeyPtr own = velto::EcP256::Generate();
    server = velto::EcP256::Generate();
    std::string ownPublic, ownPrivate, serverPublic;
    if (!velto::EcP256::WritePublicPem(own.get(), ownPublic) || !velto::EcP256::WritePrivatePem(own.get(), ownPrivate) ||
        !velto::EcP256::WritePublicPem(server.get(), serverPublic))
      abort();
    const std::pair<const char*, std::string> files[] = {
        {"softHubPublic.pem", ownPublic}, {"softHubPrivate.pem", ownPrivate}, {"serverPublic.pem", serverPublic},
        {"association.id", "assoc"},     {"device.id", kDeviceId},          {"account.id", "account"},
        {"synod.host", "synod.test"},    {"hub.type", std::string(1, '\x01')}};
    for (const auto& file : files) {
      FILE* out = fopen((dir + file.first).c_str(), "w");
      if (out == nullptr || fwrite(file.second.data(), 1, file.second.size(), out) != file.second.size()) abort();
      fclose(out);
    }
    setup = std::make_shared<velto::SoftHubSetup>(dir, velto::SoftHubSetup::CONSUMER);
    if (setup->Load() != Status::OK) abort();
  }
  ~Store() {
    const char* names[] = {"softHubPublic.pem", "softHubPrivate.pem", "serverPublic.pem", "association.id", "device.id",
                           "account.id",        "synod.host",         "hub.type",         "session.info"};
    for (const char* name : names) remove((dir + name).c_str());
    remove((dir + "session.info.tmp").c_str());
    remove(dir.c_str());
  }
};

Bytes Concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

Bytes Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  Bytes secret(32);
  size_t size = secret.size();
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
      EVP_PKEY_derive(ctx, secret.data(), &size) != 1)
    abort();
  EVP_PKEY_CTX_free(ctx);
  return secret;
}

// One negotiation: the service's side written here on the EC helpers (it signs 21 and 23 and
// checks 22), the hub's side the session under test (which also writes "session.info").
void BM_Negotiation(benchmark::State& state) {
  velto::Logger::sLogLevel.store(velto::Logger::NONE);
  Store store;
  auto session = std::make_shared<velto::VSPSessionSoftHub>(store.setup, nullptr);
  EVP_PKEY* hubKey = store.setup->GetKeyPair();
  Bytes id;
  for (size_t i = 0; i < 16; ++i) id.push_back(static_cast<unsigned char>(i * 0x11));
  for (auto _ : state) {
    KeyPtr ephemeral = velto::EcP256::Generate();
    Bytes serviceKey, signature;
    velto::EcP256::RawPublicKey(ephemeral.get(), serviceKey);
    Bytes signedPart = Concat({&id, &serviceKey});
    if (velto::EcP256::SignSha256(store.server.get(), signedPart.data(), signedPart.size(), signature) !=
        velto::EcP256::SignResult::OK)
      abort();
    std::shared_ptr<velto::VSPMessage> reply;
    auto keep = [&reply](Status, std::shared_ptr<velto::VSPMessage> message) { reply = std::move(message); };
    auto linking = std::make_shared<velto::LinkingMessage>(velto::VSPMessage::LINKING_SESSION_DATA, 1,
                                                           Concat({&signedPart, &signature}));
    if (session->OnNewNegotiationData(linking, keep) != Status::OK || !reply) abort();
    const Bytes& answer = reply->GetAttributeData();
    const Bytes hubEphemeral(answer.begin() + 16, answer.begin() + 80);
    Bytes checked = Concat({&id, &hubEphemeral, &serviceKey});
    if (velto::EcP256::VerifySha256(hubKey, checked.data(), checked.size(), answer.data() + 80) != 1) abort();
    KeyPtr hubPublic = velto::EcP256::PublicKeyFromRaw(hubEphemeral.data());
    benchmark::DoNotOptimize(Derive(ephemeral.get(), hubPublic.get()));
    Bytes block = Concat({&hubEphemeral, &serviceKey});
    if (velto::EcP256::SignSha256(store.server.get(), block.data(), block.size(), signature) !=
        velto::EcP256::SignResult::OK)
      abort();
    auto confirmation =
        std::make_shared<velto::LinkingMessage>(velto::VSPMessage::LINKING_CONFIRMATION, 2, signature);
    if (session->OnNewNegotiationData(confirmation, keep) != Status::OK) abort();
  }
}
BENCHMARK(BM_Negotiation)->Unit(benchmark::kMicrosecond);

// Floor: the same EC work with nothing around it: two key pairs, three signatures, three
// verifications, two ECDH derivations, two raw point decodings.
void BM_NegotiationFloor(benchmark::State& state) {
  KeyPtr server = velto::EcP256::Generate();
  KeyPtr hub = velto::EcP256::Generate();
  Bytes data(144, 0x5a), signature;
  for (auto _ : state) {
    KeyPtr serviceEphemeral = velto::EcP256::Generate();
    KeyPtr hubEphemeral = velto::EcP256::Generate();
    Bytes serviceRaw, hubRaw;
    velto::EcP256::RawPublicKey(serviceEphemeral.get(), serviceRaw);
    velto::EcP256::RawPublicKey(hubEphemeral.get(), hubRaw);
    EVP_PKEY* signers[] = {server.get(), hub.get(), server.get()};
    for (EVP_PKEY* signer : signers) {
      velto::EcP256::SignSha256(signer, data.data(), data.size(), signature);
      benchmark::DoNotOptimize(velto::EcP256::VerifySha256(signer, data.data(), data.size(), signature.data()));
    }
    KeyPtr servicePublic = velto::EcP256::PublicKeyFromRaw(serviceRaw.data());
    KeyPtr hubPublic = velto::EcP256::PublicKeyFromRaw(hubRaw.data());
    benchmark::DoNotOptimize(Derive(hubEphemeral.get(), servicePublic.get()));
    benchmark::DoNotOptimize(Derive(serviceEphemeral.get(), hubPublic.get()));
  }
}
BENCHMARK(BM_NegotiationFloor)->Unit(benchmark::kMicrosecond);

// A VSP update message of 40 bytes on the wire (10 bytes of fields, a 30-byte value).
std::shared_ptr<velto::VSPMessage> FortyByteMessage() {
  auto message = std::make_shared<velto::UpdateVSPMessage>(51001, 3, Bytes(30, 0x42),
                                                           velto::UpdateVSPMessage::STATE_OK,
                                                           velto::UpdateVSPMessage::REASON_RESPONSE);
  if (message->Serialize().size() != 40) abort();
  return message;
}

// A session on a restored record, with no store behind it (nothing written).
std::unique_ptr<velto::VSPSessionSoftHub> Restored() {
  auto session = std::make_unique<velto::VSPSessionSoftHub>(nullptr, nullptr);
  if (session->RestoreSessionInfo(kRecord) != Status::OK) abort();
  return session;
}

// Framing and encryption only (the base operation: no record written).
void BM_FrameEncrypt(benchmark::State& state) {
  velto::Logger::sLogLevel.store(velto::Logger::NONE);
  auto message = FortyByteMessage();
  auto sender = Restored();
  Bytes frame;
  int used = 0;
  for (auto _ : state) {
    if (++used == kCountersPerKey) {
      sender = Restored();
      used = 0;
    }
    frame.clear();
    if (sender->VSPSession::PrepareOutboundData(message, frame) != Status::OK) abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameEncrypt);

// Checking, decrypting and parsing one frame. The service's counter must grow, so the frames are
// sealed beforehand with counters 1, 2, ...; the receiver starts over on its record when they
// are used up.
void BM_FrameDecrypt(benchmark::State& state) {
  velto::Logger::sLogLevel.store(velto::Logger::NONE);
  constexpr int kFrames = 4096;
  const Bytes key(kRecord.begin(), kRecord.begin() + 16);
  const Bytes plain = FortyByteMessage()->Serialize();
  std::vector<Bytes> frames;
  for (int counter = 1; counter <= kFrames; ++counter) {
    Bytes header(6, 0);
    velto::Utils::LE16(static_cast<int>(plain.size() + 10), header.data());
    velto::Utils::LE16(counter, header.data() + 2);
    Bytes iv(12);
    if (!velto::VSPSession::AddToIv(kRecord.data() + 16, header.data() + 2, iv.data())) abort();
    Bytes sealed;
    if (velto::Crypto::AesGcmEncrypt(key, iv, plain.data(), plain.size(), sealed) != Status::OK) abort();
    header.insert(header.end(), sealed.begin(), sealed.end());
    frames.push_back(std::move(header));
  }
  auto receiver = Restored();
  int next = 0;
  for (auto _ : state) {
    if (next == kFrames) {
      if (receiver->RestoreSessionInfo(kRecord) != Status::OK) abort();
      next = 0;
    }
    std::shared_ptr<velto::VSPMessage> message;
    if (receiver->OnNewMessagingData(frames[next++], message) != Status::OK) abort();
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameDecrypt);

// The soft hub's outbound path as it runs: frame plus its durability work, a durable reservation
// of counters in "session.info" whenever the counter passes the stored mark (amortised here).
// With |quietMillis| > 0 a manual clock moves that far per frame, so reservations never come in a
// burst and each covers the smallest step: the cost per frame of a session sending a frame every
// |quietMillis| ms.
void OutboundWithReservation(benchmark::State& state, uint64_t quietMillis) {
  velto::Logger::sLogLevel.store(velto::Logger::NONE);
  std::unique_ptr<velto::ManualClock> clock;
  if (quietMillis > 0) clock = std::make_unique<velto::ManualClock>();
  Store store;
  auto message = FortyByteMessage();
  auto sender = std::make_unique<velto::VSPSessionSoftHub>(store.setup, nullptr);
  if (sender->RestoreSessionInfo(kRecord) != Status::OK) abort();
  Bytes frame;
  int used = 0;
  int64_t reservations = 0;
  for (auto _ : state) {
    if (++used == kCountersPerKey) {
      if (sender->RestoreSessionInfo(kRecord) != Status::OK) abort();
      used = 0;
    }
    if (clock) clock->AdvanceMillis(quietMillis);
    frame.clear();
    const bool reserves = sender->GetOutboundCounter() == sender->GetOutboundMark();
    if (sender->PrepareOutboundData(message, frame) != Status::OK) abort();
    reservations += reserves;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames_per_reservation"] =
      reservations > 0 ? static_cast<double>(state.iterations()) / static_cast<double>(reservations) : 0;
}

void BM_FrameEncryptWithSessionRecord(benchmark::State& state) { OutboundWithReservation(state, 0); }
BENCHMARK(BM_FrameEncryptWithSessionRecord);

// A frame every 20 ms (50 a second): every reservation the smallest step.
void BM_FrameEncryptWithSessionRecordQuiet(benchmark::State& state) { OutboundWithReservation(state, 20); }
BENCHMARK(BM_FrameEncryptWithSessionRecordQuiet);

// The reservation write itself: one durable replacement of the 32-byte record.
void BM_SessionRecordReservation(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    if (store.setup->SetSessionInfo(kRecord) != Status::OK) abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionRecordReservation)->Unit(benchmark::kMicrosecond);

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One bare AES-128-GCM seal with a 6-byte tag through EVP, context set up each time as the
// session does.
void BareSeal(const Bytes& key, const Bytes& iv, const Bytes& plain, Bytes& out, Bytes& tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0, last = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 6, tag.data()) != 1)
    abort();
}

// Floor: one seal of 40 bytes.
void BM_BareGcmSeal(benchmark::State& state) {
  const Bytes key(kRecord.begin(), kRecord.begin() + 16);
  Bytes iv(12, 0), plain(40, 0x42), out(40), tag(6);
  for (auto _ : state) {
    BareSeal(key, iv, plain, out, tag);
    benchmark::DoNotOptimize(out.data());
    ++iv[11];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGcmSeal);

// Floor of the decrypt path: one AES-128-GCM open of 40 bytes with its 6-byte tag.
void BM_BareGcmOpen(benchmark::State& state) {
  const Bytes key(kRecord.begin(), kRecord.begin() + 16);
  Bytes iv(12, 0), plain(40, 0x42), sealed(40), tag(6), out(40);
  BareSeal(key, iv, plain, sealed, tag);
  for (auto _ : state) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int length = 0, last = 0;
    if (EVP_DecryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), key.data(), iv.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data(), 40) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 6, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &last) != 1)
      abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGcmOpen);

}  // namespace

BENCHMARK_MAIN();
