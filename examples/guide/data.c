/*
 * Data: a text compressed into one zlib stream and back, its MD5 digest,
 * encrypted and decrypted with a fresh AES-256 key, and Base64 for
 * transport.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  const char text[] = "The quick brown fox jumps over the lazy dog";
  uint32_t length = (uint32_t)strlen(text);

  /* Compression: one complete stream per call, appended to the array. */
  Compress* deflater = CompressNew(2, 1);
  Compress* inflater = CompressNew(2, 0);
  UByteArray packed = {0}, unpacked = {0};
  CompressDeflate(deflater, text, length, &packed);
  int ok = CompressInflate(inflater, packed.data, packed.count, &unpacked) == QV_INFLATE_OK &&
           unpacked.count == length && memcmp(unpacked.data, text, length) == 0;

  /* The MD5 digest (for names and checksums, not against forgery). */
  QVDigest* digest = QVDigestNew();
  char hex[33];
  QVDigestUpdate(digest, text, length);
  QVDigestCompute(digest);
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", QVDigestGet(digest, i));
  ok = ok && strcmp(hex, "9e107d9d372bb6826bd81d3542a419d6") == 0;

  /* Encryption: the output needs room for one more block. */
  EncryptionKey* key = EncryptionKeyGenerate(QV_KEY_AES256_CBC);
  uint8_t sealed[128], opened[128];
  uint32_t sealedLength = 0, openedLength = 0;
  ok = ok && key != NULL && EncryptBuffer(key, text, length, sealed, &sealedLength) &&
       DecryptBuffer(key, sealed, sealedLength, opened, &openedLength) &&
       openedLength == length && memcmp(opened, text, length) == 0;

  UByteArray base64 = {0};
  Base64Encode(&base64, sealed, sealedLength, 0);
  printf("md5 %s, %u bytes packed, sealed as %.*s\n", hex, packed.count, (int)base64.count,
         (const char*)base64.data);

  ArrayFree(&base64);
  EncryptionKeyDelete(key);
  QVDigestDelete(digest);
  ArrayFree(&unpacked);
  ArrayFree(&packed);
  CompressDelete(inflater);
  CompressDelete(deflater);
  return ok ? 0 : 1;
}
