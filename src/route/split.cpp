#include "route/routefile.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/io.h"
#include "util/token.h"

static constexpr char ROUTE_SEPS_TEXT[] = "->\n";
static constexpr sep_set ROUTE_SEPS = makeSepSet(ROUTE_SEPS_TEXT);
static const char DEFAULT_KEY[] = ROUTE_DEFAULT_KEY;
static const size_t DEFAULT_KEYLEN = sizeof(DEFAULT_KEY) - 1;

/* ---- Splitting a line ---- */

/* The characters of "local" and of addresses, as a table: every line of a
 * large table has its next hop checked. */
struct char_set {
	bool has[256];
};

static constexpr char_set makeAddressChars()
{
	char_set set{};

	for (int c = 0; c < 256; c++)
		set.has[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
			     c == '.' || c == ':' || c == '_' || c == '[' || c == ']';
	return set;
}

static constexpr char_set ADDRESS_CHARS = makeAddressChars();

/* Where a token ends: at a separator, or at a zero byte, which ends the
 * line's text. */
static constexpr char_set makeTokenEnds()
{
	char_set set{};

	for (int c = 0; c < 256; c++)
		set.has[c] = c == '\0' || ROUTE_SEPS.is[c];
	return set;
}

static constexpr char_set TOKEN_ENDS = makeTokenEnds();

static bool in(const char_set &set, char c)
{
	return set.has[static_cast<unsigned char>(c)];
}

/* A line is split in phases: the separators before the prefix, the prefix,
 * the separators before the next hop, the next hop; the rest of the line
 * does not count, but is looked at for further tokens and a zero byte,
 * which ends the split. A default line begins before its next hop. */
enum split_phase { BEFORE_KEY, IN_KEY, BEFORE_HOP, IN_HOP, PAST_HOP, AT_ZERO };

/* The text after what counts, up to a zero byte: whether it holds a token,
 * and where the zero byte is, if any (else end). */
static const char *judgeRest(struct route_split *s, const char *p, const char *end)
{
	for (; p < end && *p != '\0'; p++)
		if (!ROUTE_SEPS.is[static_cast<unsigned char>(*p)])
			s->extratokens = 1;
	if (p < end)
		s->zerobyte = 1;
	return p;
}

/* A run of a token's characters: the token's start (a view into the
 * text) when the whole line is in hand, else its start held in a copy. */
static void takeRun(const char *run, size_t n, size_t *len, char *held, const char **view)
{
	if (view && *len == 0)
		*view = run;
	else if (*len < ROUTE_TOKEN_HELD)
		memcpy(held + *len, run, n < ROUTE_TOKEN_HELD - *len ? n : ROUTE_TOKEN_HELD - *len);
	*len += n;
}

/* Splits text[0, len), the whole of a line or a piece of it, continuing
 * the split s. With views (the whole line in hand), the tokens are left
 * where they stand; else their starts are copied into s. */
static void splitPiece(struct route_split *s, const char *text, size_t len, const char **keyview,
		       const char **hopview)
{
	const char *p = text, *end = text + len;

	while (p < end && s->phase != AT_ZERO) {
		const char *run = p;

		switch (s->phase) {
		case BEFORE_KEY:
		case BEFORE_HOP:
			while (p < end && ROUTE_SEPS.is[static_cast<unsigned char>(*p)])
				p++;
			if (p < end)
				s->phase = *p == '\0' ? PAST_HOP : s->phase + 1;
			break;
		case IN_KEY:
			while (p < end && !in(TOKEN_ENDS, *p))
				p++;
			takeRun(run, static_cast<size_t>(p - run), &s->keylen, s->key, keyview);
			if (p < end)
				s->phase = *p == '\0' ? PAST_HOP : BEFORE_HOP;
			break;
		case PAST_HOP:
			p = judgeRest(s, p, end);
			if (p < end)
				s->phase = AT_ZERO;
			break;
		case IN_HOP:
			/* checked as it is scanned: a run of address characters that a
			 * separator or the end of the text closes is a safe next hop */
			while (p < end && in(ADDRESS_CHARS, *p))
				p++;
			if (p < end && !in(TOKEN_ENDS, *p)) {
				s->hopsafe = 0;
				while (p < end && !in(TOKEN_ENDS, *p))
					p++;
			}
			takeRun(run, static_cast<size_t>(p - run), &s->hoplen, s->hop, hopview);
			if (p < end)
				s->phase = PAST_HOP;
			break;
		}
	}
}

static void startSplit(struct route_split *s, char first)
{
	s->isdefault = first == '-';
	s->phase = s->isdefault ? BEFORE_HOP : BEFORE_KEY;
	s->keylen = s->hoplen = 0;
	s->hopsafe = 1;
	s->zerobyte = s->extratokens = 0;
}

static void endSplit(const struct route_split *s, struct route_line *line)
{
	if (s->isdefault) {
		line->key = DEFAULT_KEY;
		line->keylen = DEFAULT_KEYLEN;
	} else {
		line->keylen = s->keylen;
	}
	line->keyheld = line->keylen < ROUTE_TOKEN_HELD ? line->keylen : ROUTE_TOKEN_HELD;
	line->hoplen = s->hoplen;
	line->hopheld = line->hoplen < ROUTE_TOKEN_HELD ? line->hoplen : ROUTE_TOKEN_HELD;
	line->hopsafe = s->hopsafe;
	line->zerobyte = s->zerobyte;
	line->extratokens = s->extratokens;
	if (line->keylen == 0)
		line->key = "";
	if (line->hoplen == 0)
		line->nexthop = "";
}

static const char *skipSeparators(const char *p, const char *end)
{
	while (p < end && ROUTE_SEPS.is[static_cast<unsigned char>(*p)])
		p++;
	return p;
}

/* Scans of a whole line in hand, 16 bytes at a time where the bytes are
 * there to be read (up to readable, which may lie past the line's end):
 * every line of a large table is split. */
#ifdef __SSE2__
static __m128i anyOf(__m128i b, char c1, char c2)
{
	return _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(c1)), _mm_cmpeq_epi8(b, _mm_set1_epi8(c2)));
}

/* Bits of the bytes of b that end a token: a separator or a zero byte. */
static unsigned tokenEndsIn(__m128i b)
{
	static_assert(sizeof(ROUTE_SEPS_TEXT) == 4, "the separators tested here");
	return static_cast<unsigned>(_mm_movemask_epi8(
		_mm_or_si128(anyOf(b, ROUTE_SEPS_TEXT[0], ROUTE_SEPS_TEXT[1]), anyOf(b, ROUTE_SEPS_TEXT[2], '\0'))));
}

/* Whether each byte of b lies in [low, low + span]. */
static __m128i inRange(__m128i b, char low, char span)
{
	__m128i off = _mm_sub_epi8(b, _mm_set1_epi8(low));

	return _mm_cmpeq_epi8(_mm_min_epu8(off, _mm_set1_epi8(span)), off);
}

/* Bits of the bytes of b that are no address characters. */
static unsigned nonAddressIn(__m128i b)
{
	__m128i letter = inRange(_mm_or_si128(b, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
	__m128i marks = _mm_or_si128(_mm_or_si128(anyOf(b, '.', ':'), anyOf(b, '_', '[')),
				     _mm_cmpeq_epi8(b, _mm_set1_epi8(']')));
	__m128i ok = _mm_or_si128(_mm_or_si128(inRange(b, '0', 9), letter), marks);

	return ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffff;
}
#endif

/* The first byte from p on that ends a token or, for an address, that is
 * no address character; end if none. */
static const char *scanTo(const char *p, const char *end, const char *readable, bool address)
{
#ifdef __SSE2__
	for (; p < end && readable - p >= 16; p += 16) {
		__m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		unsigned stops = address ? nonAddressIn(block) : tokenEndsIn(block);

		if (stops) {
			const char *stop = p + __builtin_ctz(stops);

			return stop < end ? stop : end;
		}
	}
	if (p >= end)
		return end;
#endif
	(void)readable;
	while (p < end && (address ? in(ADDRESS_CHARS, *p) : !in(TOKEN_ENDS, *p)))
		p++;
	return p;
}

static const char *tokenEnd(const char *p, const char *end, const char *readable)
{
	return scanTo(p, end, readable, false);
}

static const char *addressEnd(const char *p, const char *end, const char *readable)
{
	return scanTo(p, end, readable, true);
}

/* A whole line in hand: split where it stands, the same split as
 * splitPiece's in one straight pass, the tokens left where they are. The
 * bytes up to readable may be read. */
static void splitLine(struct route_split *s, const char *text, size_t len, const char *readable,
		      struct route_line *line)
{
	const char *p = text, *end = text + len;

	s->isdefault = len > 0 && text[0] == '-';
	s->keylen = s->hoplen = 0;
	s->hopsafe = 1;
	s->zerobyte = s->extratokens = 0;
	if (!s->isdefault) {
		p = skipSeparators(p, end);
		line->key = p;
		p = tokenEnd(p, end, readable);
		s->keylen = static_cast<size_t>(p - line->key);
	}
	if (p == end || *p != '\0') {
		p = skipSeparators(p, end);
		line->nexthop = p;
		p = addressEnd(p, end, readable);
		if (p < end && !in(TOKEN_ENDS, *p)) {
			s->hopsafe = 0;
			p = tokenEnd(p, end, readable);
		}
		s->hoplen = static_cast<size_t>(p - line->nexthop);
	}
	judgeRest(s, p, end);
	endSplit(s, line);
}

/* ---- Reading the lines ---- */

void routeReaderInit(struct route_reader *reader, int fd, char *buf, size_t cap, size_t len)
{
	reader->fd = fd;
	reader->offset = 0;
	reader->limit = INT64_MAX;
	reader->buf = buf;
	reader->cap = fd < 0 ? len : cap;
	reader->start = 0;
	reader->end = fd < 0 ? len : 0;
	reader->eof = fd < 0;
	reader->error = 0;
	reader->lineno = 0;
	reader->only = nullptr;
	reader->onlylen = 0;
}

void routeReaderInitPart(struct route_reader *reader, int fd, char *buf, size_t cap, off_t from, off_t to)
{
	routeReaderInit(reader, fd, buf, cap, 0);
	reader->offset = from;
	reader->limit = to;
}

void routeReaderOnlyKeysOf(struct route_reader *reader, const char *num, size_t numlen)
{
	reader->only = num;
	reader->onlylen = numlen;
}

/* Moves the unread bytes to the front of the buffer and reads more after
 * them; a read error ends the file. */
static void refill(struct route_reader *r)
{
	size_t unread = r->end - r->start;
	ssize_t n;

	memmove(r->buf, r->buf + r->start, unread);
	r->start = 0;
	r->end = unread;
	size_t want = r->cap - r->end;

	if (r->limit - r->offset < static_cast<off_t>(want))
		want = static_cast<size_t>(r->limit - r->offset);
	n = want ? ioPreadSome(r->fd, r->buf + r->end, want, r->offset) : 0;
	if (n < 0)
		r->error = errno;
	if (n <= 0) {
		r->eof = 1;
	} else {
		r->end += static_cast<size_t>(n);
		r->offset += n;
	}
}

/* Whether a line may route the number that the reader was given: a
 * default line, or one whose prefix may begin the number. Only a prefix
 * that the line's text starts with is judged here; anything less plain is
 * split. */
static bool mayRoute(const struct route_reader *r, const char *text, size_t len)
{
	size_t i = 0;

	if (len == 0 || text[0] == '-' || text[0] == '>')
		return len > 0;
	if (len > DEFAULT_KEYLEN && memcmp(text, DEFAULT_KEY, DEFAULT_KEYLEN) == 0 && in(TOKEN_ENDS, text[DEFAULT_KEYLEN]))
		return true;
	while (i < len && i < r->onlylen && text[i] == r->only[i])
		i++;
	/* the prefix is text[0, i) if a separator follows it: a candidate */
	return i > 0 && i < len && ROUTE_SEPS.is[static_cast<unsigned char>(text[i])];
}

/* Whether a line that begins with c may route the reader's number, as
 * far as its first byte tells: mayRoute judges the lines that pass. */
static char firstOfOnly(const struct route_reader *r)
{
	return r->onlylen ? r->only[0] : '-';
}

static bool mayBegin(const struct route_reader *r, char c)
{
	return c == firstOfOnly(r) || c == '-' || c == '>' || c == DEFAULT_KEY[0];
}

#ifdef __SSE2__
static unsigned bitsSet(unsigned mask)
{
	unsigned n = 0;

	for (; mask; mask &= mask - 1)
		n++;
	return n;
}

static unsigned long lineFeedsIn(__m128i counts)
{
	__m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());

	return static_cast<unsigned long>(_mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}

/* Passes over the lines that cannot route the reader's number, 16 bytes
 * at a time: a large table has millions of lines, and a lookup needs few.
 * A line is judged by its first two bytes: the number's first two (or its
 * first and a separator), or the start of a default line. Stops at the
 * start of a line that passes, which mayRoute judges, or at the last line
 * start before the last 16 bytes. */
static void passUnwanted(struct route_reader *r)
{
	const char *buf = r->buf;
	size_t from = r->start, at = from;
	char second = r->onlylen > 1 ? r->only[1] : '-';
	const __m128i lf = _mm_set1_epi8('\n'), first = _mm_set1_epi8(firstOfOnly(r));
	const __m128i next = _mm_set1_epi8(second), hyphen = _mm_set1_epi8('-'), greater = _mm_set1_epi8('>');
	const __m128i d = _mm_set1_epi8(DEFAULT_KEY[0]);
	__m128i counts = _mm_setzero_si128();

	if (at < r->end && mayBegin(r, buf[at]))
		return;
	for (int blocks = 0; at + 18 <= r->end; at += 16) {
		__m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + at));
		__m128i one = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + at + 1));
		__m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + at + 2));
		__m128i ends = _mm_cmpeq_epi8(block, lf);
		__m128i sep2 = _mm_or_si128(_mm_cmpeq_epi8(two, hyphen), _mm_cmpeq_epi8(two, greater));
		__m128i prefix = _mm_and_si128(_mm_cmpeq_epi8(one, first), _mm_or_si128(_mm_cmpeq_epi8(two, next), sep2));
		__m128i other = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(one, hyphen), _mm_cmpeq_epi8(one, greater)),
					     _mm_cmpeq_epi8(one, d));
		unsigned wanted = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ends, _mm_or_si128(prefix, other))));

		if (wanted) {
			unsigned i = static_cast<unsigned>(__builtin_ctz(wanted));

			r->lineno += lineFeedsIn(counts) +
				     bitsSet(static_cast<unsigned>(_mm_movemask_epi8(ends)) & ((2u << i) - 1));
			r->start = at + i + 1;
			return;
		}
		counts = _mm_sub_epi8(counts, ends);
		if (++blocks == 255) { /* before a byte's count could wrap */
			r->lineno += lineFeedsIn(counts);
			counts = _mm_setzero_si128();
			blocks = 0;
		}
	}
	r->lineno += lineFeedsIn(counts);

	const char *last = static_cast<const char *>(memrchr(buf + from, '\n', at - from));

	if (last)
		r->start = static_cast<size_t>(last - buf) + 1;
}
#else
static void passUnwanted(struct route_reader *)
{
}
#endif

/* The line text[0, len) ends at a line feed, which is skipped too. */
static size_t lineLength(const char *text, size_t len, bool atLineFeed)
{
	return atLineFeed && len > 0 && text[len - 1] == '\r' ? len - 1 : len;
}

/* A line longer than the buffer: split piece by piece as it is read, so
 * that no more than the buffer is ever held. A carriage return at the end
 * of a piece waits for the next, which may show it to end the line. */
static int carryLine(struct route_reader *r, struct route_line *line)
{
	for (;;) {
		char *text = r->buf + r->start;
		size_t avail = r->end - r->start;
		char *lf = static_cast<char *>(memchr(text, '\n', avail));

		if (lf || r->eof) {
			size_t len = lf ? static_cast<size_t>(lf - text) : avail;

			splitPiece(&r->split, text, lineLength(text, len, lf != nullptr), nullptr, nullptr);
			r->start += len + (lf ? 1 : 0);
			line->key = r->split.key;
			line->nexthop = r->split.hop;
			endSplit(&r->split, line);
			return 1;
		}

		size_t piece = avail > 0 && text[avail - 1] == '\r' ? avail - 1 : avail;

		splitPiece(&r->split, text, piece, nullptr, nullptr);
		r->start += piece;
		refill(r);
	}
}

int routeReaderNext(struct route_reader *r, struct route_line *line)
{
	for (;;) {
		if (r->only)
			passUnwanted(r);

		char *text = r->buf + r->start;
		size_t avail = r->end - r->start;
		char *lf = static_cast<char *>(memchr(text, '\n', avail));

		if (lf || (r->eof && avail > 0)) {
			size_t len = lf ? static_cast<size_t>(lf - text) : avail;

			r->start += len + (lf ? 1 : 0);
			r->lineno++;
			len = lineLength(text, len, lf != nullptr);
			if (r->only && !mayRoute(r, text, len))
				continue;
			line->lineno = r->lineno;
			splitLine(&r->split, text, len, r->buf + r->end, line);
			return 1;
		}
		if (r->eof)
			return 0;
		if (r->start == 0 && avail == r->cap) {
			/* the buffer holds nothing but the start of this line */
			r->lineno++;
			line->lineno = r->lineno;
			startSplit(&r->split, text[0]);
			return carryLine(r, line);
		}
		refill(r);
	}
}

/* ---- Judging a line ---- */

static const char HOP_TOO_LONG[] = "next hop longer than 14 characters";
static const char HOP_NOT_ADDRESS[] = "next hop holds a character other than letters, digits and . : _ [ ]";

const char *routeHopFault(const char *nexthop, size_t hoplen)
{
	/* a shortened address would send calls to the wrong exchange */
	if (hoplen > NEXTHOP_SIZE - 1)
		return HOP_TOO_LONG;
	/* anything else could add dial options, a second channel or a
	 * second command to what the PBX runs */
	for (size_t i = 0; i < hoplen; i++)
		if (!in(ADDRESS_CHARS, nexthop[i]))
			return HOP_NOT_ADDRESS;
	return nullptr;
}

const char *routeLineFault(const struct route_line *line)
{
	if (line->hoplen > NEXTHOP_SIZE - 1)
		return HOP_TOO_LONG;
	return line->hopsafe ? nullptr : HOP_NOT_ADDRESS;
}

int routeLineRoutes(const struct route_line *line, int report)
{
	if (line->hoplen == 0)
		return 0;

	const char *fault = routeLineFault(line);

	if (fault && report)
		routeLineReport(line->lineno, fault);
	return fault == nullptr && line->keylen <= NUMBER_MAX;
}

void routeLineReport(unsigned long lineno, const char *fault)
{
	fprintf(stderr, "COtable.txt:%lu: %s, route ignored\n", lineno, fault);
}
