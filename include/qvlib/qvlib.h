/*
 * qvlib/qvlib.h - every public header of qvlib.
 */
#ifndef QVLIB_QVLIB_H
#define QVLIB_QVLIB_H

#include <qvlib/defs.h>
#include <qvlib/error.h>
#include <qvlib/memory.h>
#include <qvlib/identity.h>
#include <qvlib/assert.h>
#include <qvlib/init.h>
#include <qvlib/array.h>
#include <qvlib/strings.h>
#include <qvlib/hash.h>
#include <qvlib/mutex.h>
#include <qvlib/thread.h>
#include <qvlib/rwlock.h>
#include <qvlib/pool.h>
#include <qvlib/digest.h>
#include <qvlib/datetime.h>
#include <qvlib/unicode.h>
#include <qvlib/encoding.h>
#include <qvlib/address.h>
#include <qvlib/channel.h>
#include <qvlib/server.h>
#include <qvlib/poller.h>
#include <qvlib/udp.h>
#include <qvlib/ssl.h>
#include <qvlib/file.h>
#include <qvlib/directory.h>
#include <qvlib/qvfile.h>
#include <qvlib/compress.h>
#include <qvlib/keys.h>
#include <qvlib/pubkey.h>
#include <qvlib/x509.h>
#include <qvlib/url.h>
#include <qvlib/config.h>
#include <qvlib/backtrace.h>
#include <qvlib/crash.h>
#include <qvlib/sysinfo.h>
#include <qvlib/process.h>
#include <qvlib/daemon.h>

#endif /* QVLIB_QVLIB_H */
