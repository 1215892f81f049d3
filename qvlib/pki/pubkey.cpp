// RSA key pairs through the SSL library's generic key API: generation, PEM
// text, block encryption and signatures.
#define QV_SOURCE "qvlib/crypto"
#include "callsite.h"

#include <qvlib/memory.h>
#include <qvlib/pubkey.h>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "net/internal.h"

struct PublicEncryptionKey {
  EVP_PKEY* key;  // RSA; private half present unless read from a public text
};

namespace qv {
namespace {

// The RSA padding overhead of OAEP with SHA-1, used as the piece limit of
// both paddings so that one piece size serves either.
constexpr int kPieceOverhead = 42;

// Hands the caller's passphrase to the PEM reader and writer; without one
// the answer is "none", so nothing ever prompts on a terminal.
int Passphrase(char* buffer, int size, int, void* context) {
  const char* passphrase = static_cast<const char*>(context);
  if (passphrase == nullptr) return 0;
  size_t length = std::strlen(passphrase);
  if (length > static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, passphrase, length);
  return static_cast<int>(length);
}

// A passphrase-protected PKCS #8 key names its own key-derivation cost,
// and reading it pays that cost before the passphrase can be judged: a
// hostile text could ask for billions of rounds. Tools write 2,048 to a few
// hundred thousand; a million bounds a read to well under a second.
constexpr uint64_t kMaxDerivationRounds = 1000000;
// scrypt's work: its time grows with N * r * p (cost, block size and
// parallelism); its memory with N * r, which the SSL library bounds itself.
constexpr uint64_t kMaxScryptWork = uint64_t{1} << 22;

bool Within(const ASN1_INTEGER* value, uint64_t limit, uint64_t* read = nullptr) {
  if (value == nullptr) return true;
  uint64_t number = 0;
  if (ASN1_INTEGER_get_uint64(&number, value) != 1) return false;  // negative or huge
  if (read != nullptr) *read = number;
  return number <= limit;
}

// Whether the derivation that an encrypted PKCS #8 key (DER) asks for is
// affordable. Texts that do not parse are left to the reader to refuse.
bool DerivationAffordable(const unsigned char* der, long length) {
  const unsigned char* cursor = der;
  X509_SIG* signature = d2i_X509_SIG(nullptr, &cursor, length);
  if (signature == nullptr) return true;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(signature, &algorithm, nullptr);
  bool affordable = true;
  const ASN1_TYPE* parameter = algorithm->parameter;
  if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
    auto* scheme = static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameter));
    if (scheme != nullptr && scheme->keyfunc != nullptr) {
      const int function = OBJ_obj2nid(scheme->keyfunc->algorithm);
      if (function == NID_id_pbkdf2) {
        auto* kdf = static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(
            ASN1_ITEM_rptr(PBKDF2PARAM), scheme->keyfunc->parameter));
        if (kdf != nullptr) affordable = Within(kdf->iter, kMaxDerivationRounds);
        PBKDF2PARAM_free(kdf);
      } else if (function == NID_id_scrypt) {
        auto* kdf = static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(
            ASN1_ITEM_rptr(SCRYPT_PARAMS), scheme->keyfunc->parameter));
        if (kdf != nullptr) {
          uint64_t cost = 0, block = 1, parallel = 1;
          affordable = Within(kdf->costParameter, kMaxScryptWork, &cost) &&
                       Within(kdf->blockSize, 64, &block) &&
                       Within(kdf->parallelizationParameter, 64, &parallel) &&
                       cost * block * parallel <= kMaxScryptWork;
        }
        SCRYPT_PARAMS_free(kdf);
      }
    }
    PBE2PARAM_free(scheme);
  } else {
    auto* scheme =
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameter));
    if (scheme != nullptr) affordable = Within(scheme->iter, kMaxDerivationRounds);
    PBEPARAM_free(scheme);
  }
  X509_SIG_free(signature);
  return affordable;
}

// Whether every encrypted PKCS #8 block of the text asks for an affordable
// key derivation.
bool DerivationsAffordable(const char* text, uint32_t length) {
  BIO* stream = BIO_new_mem_buf(text, static_cast<int>(length));
  if (stream == nullptr) return true;
  bool affordable = true;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  while (affordable && PEM_read_bio(stream, &name, &header, &data, &size)) {
    if (std::strcmp(name, PEM_STRING_PKCS8) == 0) affordable = DerivationAffordable(data, size);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(stream);
  ERR_clear_error();  // the end of the text reads as a missing block
  return affordable;
}

// Reads a "PUBLIC KEY" text only (the X.509 form): the PKCS #1 public form
// is the other function's, and reading it here would blur the two.
EVP_PKEY* ReadPublicKey(BIO* stream) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!PEM_read_bio(stream, &name, &header, &data, &length)) return nullptr;
  EVP_PKEY* key = nullptr;
  if (std::strcmp(name, PEM_STRING_PUBLIC) == 0) {
    const unsigned char* cursor = data;
    key = d2i_PUBKEY(nullptr, &cursor, length);
  } else {
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return key;
}

PublicEncryptionKey* Wrap(EVP_PKEY* key) {
  auto* record = static_cast<PublicEncryptionKey*>(
      Allocate0_(sizeof(PublicEncryptionKey), QV_SOURCE, __LINE__));
  record->key = key;
  return record;
}

// Appends everything the memory stream holds to text, keeping a NUL after
// it: 1, or 0 when the stream reports a failure.
int32_t AppendStream(BIO* stream, UByteArray* text) {
  char* data = nullptr;
  long length = BIO_get_mem_data(stream, &data);
  if (length < 0) return 0;
  uint32_t size = static_cast<uint32_t>(length);
  ArrayGrowExact(text, text->count + size + 1);
  std::memcpy(text->data + text->count, data, size);
  text->count += size;
  text->data[text->count] = 0;
  return 1;
}

// Runs write into a fresh memory stream and appends its output: 1/0.
template <typename Writer>
int32_t WritePem(UByteArray* text, Writer write) {
  SslBegin();
  BIO* stream = BIO_new(BIO_s_mem());
  if (stream == nullptr) {
    RaiseSslError();
    return 0;
  }
  int32_t ok = write(stream) && AppendStream(stream, text);
  if (!ok) RaiseSslError();
  BIO_free(stream);
  return ok;
}

const EVP_MD* DigestOf(int32_t type) {
  int nid;
  switch (type) {
    case PUBLIC_DIGEST_SHA1:
      nid = NID_sha1;
      break;
    case PUBLIC_DIGEST_RIPEMD160:
      nid = NID_ripemd160;
      break;
    case PUBLIC_DIGEST_MD5:
      nid = NID_md5;
      break;
    default:
      qvassert_("FALSE", QV_SOURCE, __LINE__);
  }
  const EVP_MD* digest = EVP_get_digestbyname(OBJ_nid2sn(nid));
  // Never fall back to the SSL library's default digest.
  if (digest == nullptr) QV_THROW(QV_ERR_SSL, "SSL error: digest %s not available", OBJ_nid2sn(nid));
  return digest;
}

enum class Operation { kEncrypt, kDecrypt, kSign, kVerifyRecover, kVerify };

// A key context set up for one operation with the padding given (and the
// digest, for signatures); null with the SSL library's error raised.
EVP_PKEY_CTX* OperationContext(const PublicEncryptionKey* key, Operation operation,
                               int padding, const EVP_MD* digest) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key->key, nullptr);
  if (context == nullptr) {
    RaiseSslError();
    return nullptr;
  }
  int ok = 0;
  switch (operation) {
    case Operation::kEncrypt:
      ok = EVP_PKEY_encrypt_init(context);
      break;
    case Operation::kDecrypt:
      ok = EVP_PKEY_decrypt_init(context);
      break;
    case Operation::kSign:
      ok = EVP_PKEY_sign_init(context);
      break;
    case Operation::kVerifyRecover:
      ok = EVP_PKEY_verify_recover_init(context);
      break;
    case Operation::kVerify:
      ok = EVP_PKEY_verify_init(context);
      break;
  }
  if (ok > 0) ok = EVP_PKEY_CTX_set_rsa_padding(context, padding);
  if (ok > 0 && digest != nullptr) ok = EVP_PKEY_CTX_set_signature_md(context, digest);
  if (ok <= 0) {
    RaiseSslError();
    EVP_PKEY_CTX_free(context);
    return nullptr;
  }
  return context;
}

// One piece through the operation into output (room for k + 10 more bytes
// is made first): true, or false with the SSL library's error queued.
bool RunPiece(EVP_PKEY_CTX* context, Operation operation, const uint8_t* piece, size_t size,
              size_t k, UByteArray* output) {
  ArrayGrowExact(output, output->count + static_cast<uint32_t>(k) + 10);
  uint8_t* out = output->data + output->count;
  size_t written = k + 10;
  int ok = 0;
  switch (operation) {
    case Operation::kEncrypt:
      ok = EVP_PKEY_encrypt(context, out, &written, piece, size);
      break;
    case Operation::kDecrypt:
      ok = EVP_PKEY_decrypt(context, out, &written, piece, size);
      break;
    case Operation::kSign:
      ok = EVP_PKEY_sign(context, out, &written, piece, size);
      break;
    case Operation::kVerifyRecover:
      ok = EVP_PKEY_verify_recover(context, out, &written, piece, size);
      break;
    case Operation::kVerify:
      break;
  }
  if (ok <= 0) return false;
  output->count += static_cast<uint32_t>(written);
  return true;
}

int32_t Transform(const PublicEncryptionKey* key, bool confidential, bool encrypt,
                  const void* data, uint32_t length, UByteArray* output, int32_t padding) {
  SslBegin();
  if (length == 0) return 1;
  Operation operation = encrypt ? (confidential ? Operation::kEncrypt : Operation::kSign)
                                : (confidential ? Operation::kDecrypt : Operation::kVerifyRecover);
  size_t k = static_cast<size_t>(EVP_PKEY_get_size(key->key));
  size_t piece = encrypt ? k - kPieceOverhead : k;
  EVP_PKEY_CTX* context = OperationContext(key, operation, padding, nullptr);
  if (context == nullptr) return 0;
  // Room for the whole result at once, so that long inputs do not grow the
  // array piece by piece: k bytes per piece out of encryption, at most the
  // input's size out of decryption.
  uint64_t pieces = (static_cast<uint64_t>(length) + piece - 1) / piece;
  uint64_t room = (encrypt ? pieces * k : length) + 10;
  if (output->count + room < ARRAY_MAX_SIZE - 1) {
    ArrayGrowExact(output, output->count + static_cast<uint32_t>(room));
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t ok = 1;
  for (size_t offset = 0; offset < length; offset += piece) {
    size_t size = length - offset < piece ? length - offset : piece;
    if (RunPiece(context, operation, bytes + offset, size, k, output)) continue;
    if (operation == Operation::kDecrypt) {
      // One answer for every way a private-key decryption can fail: what
      // went wrong in the padding must not leak to whoever sent the bytes.
      ERR_clear_error();
      QV_THROW_IN("PublicDecryptBuffer2", QV_ERR_SSL, "SSL error: decryption failed");
    } else {
      RaiseSslError();
    }
    ok = 0;
    break;
  }
  EVP_PKEY_CTX_free(context);
  return ok;
}

}  // namespace
}  // namespace qv

extern "C" {

QV_API PublicEncryptionKey* PublicEncryptionKeyGenerate(uint32_t bits) {
  qv::SslBegin();
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (context == nullptr || EVP_PKEY_keygen_init(context) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) <= 0 ||
      EVP_PKEY_generate(context, &key) <= 0) {
    qv::RaiseSslError();
    EVP_PKEY_CTX_free(context);
    return nullptr;
  }
  EVP_PKEY_CTX_free(context);
  return qv::Wrap(key);
}

QV_API PublicEncryptionKey* PublicEncryptionKeyFromBuffer(const char* text, uint32_t length,
                                                          int32_t isPublic,
                                                          const char* passphrase) {
  qv::SslBegin();
  if (length > INT32_MAX) {  // the SSL library counts in int
    QV_THROW(QV_ERR_INVALID, "key text too long");
    return nullptr;
  }
  if (!isPublic && !qv::DerivationsAffordable(text, length)) {
    QV_THROW(QV_ERR_INVALID, "key derivation too costly");
    return nullptr;
  }
  BIO* stream = BIO_new_mem_buf(text, static_cast<int>(length));
  if (stream == nullptr) {
    qv::RaiseSslError();
    return nullptr;
  }
  EVP_PKEY* key = isPublic ? qv::ReadPublicKey(stream)
                           : PEM_read_bio_PrivateKey(stream, nullptr, qv::Passphrase,
                                                     const_cast<char*>(passphrase));
  BIO_free(stream);
  if (key == nullptr) {
    qv::RaiseSslError();
    return nullptr;
  }
  if (!EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    QV_THROW(QV_ERR_INVALID, "not an RSA key");
    return nullptr;
  }
  return qv::Wrap(key);
}

QV_API int32_t PublicEncryptionKeyToBuffer(const PublicEncryptionKey* key, UByteArray* text,
                                           int32_t isPublic, const char* passphrase) {
  return qv::WritePem(text, [&](BIO* stream) {
    if (isPublic) return PEM_write_bio_PUBKEY(stream, key->key);
    const EVP_CIPHER* cipher = passphrase != nullptr ? EVP_des_ede3_cbc() : nullptr;
    return PEM_write_bio_PrivateKey_traditional(stream, key->key, cipher, nullptr, 0,
                                                qv::Passphrase, const_cast<char*>(passphrase));
  });
}

QV_API int32_t PublicEncryptionKeyPublicKeyToBuffer(const PublicEncryptionKey* key,
                                                    UByteArray* text) {
  return qv::WritePem(text, [&](BIO* stream) {
    OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(
        key->key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    int ok = encoder != nullptr && OSSL_ENCODER_CTX_get_num_encoders(encoder) > 0 &&
             OSSL_ENCODER_to_bio(encoder, stream);
    OSSL_ENCODER_CTX_free(encoder);
    return ok;
  });
}

QV_API int32_t PublicEncryptionKeyPrivateKeyToBuffer(const PublicEncryptionKey* key,
                                                     UByteArray* text) {
  return qv::WritePem(text, [&](BIO* stream) {
    return PEM_write_bio_PKCS8PrivateKey(stream, key->key, nullptr, nullptr, 0, nullptr,
                                         nullptr);
  });
}

QV_API void PublicEncryptionKeyDelete(PublicEncryptionKey* key) {
  if (key == nullptr) return;
  qv::SslMarkThread();
  EVP_PKEY_free(key->key);
  UnAllocate_(key);
}

QV_API int32_t PublicEncryptBuffer2(const PublicEncryptionKey* key, int32_t confidential,
                                    const void* data, uint32_t length, UByteArray* output,
                                    int32_t padding) {
  return qv::Transform(key, confidential != 0, true, data, length, output, padding);
}

QV_API int32_t PublicDecryptBuffer2(const PublicEncryptionKey* key, int32_t confidential,
                                    const void* data, uint32_t length, UByteArray* output,
                                    int32_t padding) {
  return qv::Transform(key, confidential != 0, false, data, length, output, padding);
}

QV_API int32_t PublicEncryptBuffer(const PublicEncryptionKey* key, int32_t confidential,
                                   const void* data, uint32_t length, UByteArray* output) {
  return PublicEncryptBuffer2(key, confidential, data, length, output,
                              confidential ? PUBLIC_PADDING_OAEP : PUBLIC_PADDING_PKCS1);
}

QV_API int32_t PublicDecryptBuffer(const PublicEncryptionKey* key, int32_t confidential,
                                   const void* data, uint32_t length, UByteArray* output) {
  return PublicDecryptBuffer2(key, confidential, data, length, output,
                              confidential ? PUBLIC_PADDING_OAEP : PUBLIC_PADDING_PKCS1);
}

QV_API int32_t PublicSignBuffer(const PublicEncryptionKey* key, int32_t digestType,
                                const void* digest, uint32_t length, UByteArray* signature) {
  qv::SslBegin();
  const EVP_MD* md = qv::DigestOf(digestType);
  if (md == nullptr) return 0;
  EVP_PKEY_CTX* context =
      qv::OperationContext(key, qv::Operation::kSign, RSA_PKCS1_PADDING, md);
  if (context == nullptr) return 0;
  size_t k = static_cast<size_t>(EVP_PKEY_get_size(key->key));
  int32_t ok = qv::RunPiece(context, qv::Operation::kSign, static_cast<const uint8_t*>(digest),
                            length, k, signature);
  if (!ok) qv::RaiseSslError();
  EVP_PKEY_CTX_free(context);
  return ok;
}

QV_API int32_t PublicVerifySignature(const PublicEncryptionKey* key, int32_t digestType,
                                     const void* digest, uint32_t length,
                                     const void* signature, uint32_t signatureLength) {
  qv::SslBegin();
  const EVP_MD* md = qv::DigestOf(digestType);
  if (md == nullptr) return 0;
  EVP_PKEY_CTX* context =
      qv::OperationContext(key, qv::Operation::kVerify, RSA_PKCS1_PADDING, md);
  if (context == nullptr) return 0;
  int verdict = EVP_PKEY_verify(context, static_cast<const uint8_t*>(signature), signatureLength,
                                static_cast<const uint8_t*>(digest), length);
  EVP_PKEY_CTX_free(context);
  // A bad signature is an answer, not an error: leave nothing queued.
  ERR_clear_error();
  return verdict == 1 ? 1 : 0;
}

QV_API int32_t PublicSignBufferExt(const PublicEncryptionKey* key, int32_t digestType,
                                   const void* message, uint32_t length, UByteArray* signature) {
  qv::SslBegin();
  const EVP_MD* md = qv::DigestOf(digestType);
  if (md == nullptr) return 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key->key));
  ArrayGrowExact(signature, signature->count + static_cast<uint32_t>(size));
  int32_t ok = context != nullptr &&
               EVP_DigestSignInit(context, nullptr, md, nullptr, key->key) > 0 &&
               EVP_DigestSignUpdate(context, message, length) > 0 &&
               EVP_DigestSignFinal(context, signature->data + signature->count, &size) > 0;
  if (ok) {
    signature->count += static_cast<uint32_t>(size);
  } else {
    qv::RaiseSslError();
  }
  EVP_MD_CTX_free(context);
  return ok;
}

QV_API int32_t PublicVerifySignatureExt(const PublicEncryptionKey* key, int32_t digestType,
                                        const void* message, uint32_t length,
                                        const void* signature, uint32_t signatureLength) {
  qv::SslBegin();
  const EVP_MD* md = qv::DigestOf(digestType);
  if (md == nullptr) return 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  int verdict = -1;
  if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, md, nullptr, key->key) > 0 &&
      EVP_DigestVerifyUpdate(context, message, length) > 0) {
    verdict = EVP_DigestVerifyFinal(context, static_cast<const uint8_t*>(signature),
                                    signatureLength);
  }
  EVP_MD_CTX_free(context);
  if (verdict < 0) {
    qv::RaiseSslError();
    return 0;
  }
  // A bad signature is an answer, not an error: leave nothing queued.
  ERR_clear_error();
  return verdict;
}

}  // extern "C"
