/*
 * Arrays and text: a typed array grown by appending, and printf-formatted
 * text appended to a byte array.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>

struct Point {
  int32_t x, y;
};
typedef QV_ARRAY(struct Point) PointArray;

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  PointArray points = {0};  /* an all-zero record is an empty array */
  for (int32_t i = 0; i < 1000; ++i) {
    struct Point p = {i, i * i};
    ArrayAppend(&points, p);
  }

  UByteArray text = {0};
  for (uint32_t i = 0; i < ArrayLength(points); i += 250) {
    UByteArrayPrintf(&text, "%s(%d, %d)", i == 0 ? "" : " ", ArrayNth(points, i).x,
                     ArrayNth(points, i).y);
  }
  /* The text is NUL-terminated after its counted bytes. */
  printf("%s\n", (const char*)text.data);
  int ok = ArrayLength(points) == 1000 && ArrayLast(points).y == 999 * 999 &&
           strcmp((const char*)text.data, "(0, 0) (250, 62500) (500, 250000) (750, 562500)") == 0;

  ArrayFree(&text);
  ArrayFree(&points);
  return ok ? 0 : 1;
}
