/*
 * Channels and servers: a server on a loopback port the system picks, a
 * thread that answers one line per connection, and a client that connects,
 * sends a line and reads the answer.
 */
#include <qvlib/qvlib.h>

#include <stdio.h>
#include <string.h>

static uintptr_t answer(void* argument) {
  TCPServer* server = argument;
  Channel* channel = ChannelNew(5000, 5000); /* time-outs in ms */
  UByteArray line = {0};
  int ok = TCPServerAccept(server, channel) && ChannelReadLine(channel, &line, 1024) &&
           ChannelWriteString(channel, "hello, ") &&
           ChannelWriteBuf(channel, line.data, line.count) &&
           ChannelWriteString(channel, "\n") && ChannelFlush(channel);
  if (!ok) QVMessageError(3, "the server could not answer");
  ChannelClose(channel);
  ArrayFree(&line);
  return (uintptr_t)ok;
}

int main(int argc, char** argv) {
  (void)argc;
  QVLibInit(argv[0]);

  TCPAddr endpoint = {0};
  if (!TCPAddrSetHostPort(&endpoint, "127.0.0.1:0")) return 1;
  TCPServer* server = TCPServerOpen(endpoint);
  if (server == NULL || !TCPServerGetAddr(server, &endpoint)) {
    QVMessageError(3, "cannot open the server");
    return 1;
  }
  Thread thread = ThreadCreate(answer, server, 0);

  Channel* channel = ChannelNew(5000, 5000);
  UByteArray reply = {0};
  int ok = ChannelConnect(channel, &endpoint) && ChannelWriteString(channel, "world\n") &&
           ChannelFlush(channel) && ChannelReadLine(channel, &reply, 1024);
  if (!ok) QVMessageError(3, "the client failed");
  else printf("port %u answered \"%s\"\n", endpoint.port, (const char*)reply.data);

  ok = ok && strcmp((const char*)reply.data, "hello, world") == 0;
  ok = ChannelClose(channel) && ok;
  ok = ThreadJoin(thread) == 1 && ok;
  TCPServerClose(server);
  ArrayFree(&reply);
  return ok ? 0 : 1;
}
