#pragma once

#include "codec.h"

#include <QString>
#include <QVector>

// Whether bytes that came after a request are a module's answer to it, and
// where that answer ends. The link, the doctor, the bus poller, the scan and
// the search all judge by these, and by nothing of their own.
//
// An answer comes under the station asked. A request to station 0 is
// answered by whichever module is there: under its own address, or under 0
// (a write's answer then repeats the request byte for byte). It carries the
// request's function, or that function with the high bit and a code (an
// exception). A read's byte count is twice the registers asked for, and a
// write's answer names the register and value written. Its check bytes are
// right.

// From `at` on, bytes begin an answer to request this long (>0), or cannot
// yet tell (0), or begin none (-1). Check bytes are not looked at.
int AnswerLength(const ByteBuffer &request, const ByteBuffer &bytes, int at = 0);
// The length of a whole answer to request at `at` that passes every check; 0 for none.
int AnswerAt(const ByteBuffer &request, const ByteBuffer &bytes, int at = 0);
// Whether the bytes from `at` on may still grow into an answer to request.
bool MayBecomeAnswer(const ByteBuffer &request, const ByteBuffer &bytes, int at = 0);
// What a whole frame that came after request is: the codec's check, with
// the station and a write's register and value looked at too. Only Fits
// carries values for request.
ReplyCheck JudgeAnswer(const ByteBuffer &request, const ByteBuffer &frame);
// The station a whole frame with right check bytes comes from when request
// did not ask it (another module's answer, late or a copy); -1 otherwise.
int OtherStation(const ByteBuffer &request, const ByteBuffer &frame);
// Why a frame that came after request is no answer to it, in words; empty
// when it is one (an exception included).
QString AnswerProblem(const ByteBuffer &request, const ByteBuffer &frame);
// The longest answer request may get: its own length or an exception's.
int LongestAnswer(const ByteBuffer &request);
// Whether an answer to one request could pass for an answer to the other:
// the same function to stations that may be the same module (an exception
// looks alike whatever was asked).
bool AnswersConfusable(const ByteBuffer &a, const ByteBuffer &b);

// For a listener that hears other masters too: the lengths a frame that
// starts at `at` may have, by its function code and counts, one per shape
// (request or answer); check bytes not yet looked at.
QVector<int> FrameLengthsAt(const ByteBuffer &bytes, int at);
// The length of a whole frame with right check bytes at `at`, or 0.
int WholeFrameAt(const ByteBuffer &bytes, int at);
// Whether a whole frame has a master's request shape: a read of registers,
// a write of one or of several.
bool IsRequestShaped(const ByteBuffer &frame);
