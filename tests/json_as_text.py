#!/usr/bin/env python3
"""Reads the document of `hoproutes COMMAND --json` on standard input with
Python's json module and prints what it says in the command's text form:
its standard output here, diff's findings on standard error. A document that
is not one line of valid UTF-8 JSON, with unique names and strings free of
lone surrogates, or whose fields do not fit together, is an error (exit 1).

    json_as_text.py lookup|check|diff|recent|stats
    json_as_text.py decoded lookup|diff HEX...

The second form checks the strings that hold outside bytes (lookup's
numbers, diff's prefixes) against those bytes, given in hex, as Python's
UTF-8 decoder reads them with errors replaced.
"""
import json
import re
import sys


def fail(why):
    sys.exit('json_as_text.py: ' + why)


def unique(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        fail('a name comes twice: %r' % names)
    return dict(pairs)


def no_constant(name):
    fail('not JSON: ' + name)


def strings_are_unicode(value):
    if isinstance(value, str):
        value.encode('utf-8')  # raises on a lone surrogate
    elif isinstance(value, list):
        for v in value:
            strings_are_unicode(v)
    elif isinstance(value, dict):
        for k, v in value.items():
            strings_are_unicode(k)
            strings_are_unicode(v)


def read_document():
    raw = sys.stdin.buffer.read()
    try:
        text = raw.decode('utf-8')
    except UnicodeDecodeError as e:
        fail('not UTF-8: %s' % e)
    if not text.endswith('\n') or '\n' in text[:-1]:
        fail('not one line: %r' % text[:200])
    document = json.loads(text, object_pairs_hook=unique, parse_constant=no_constant)
    strings_are_unicode(document)
    return document


def shown(text):
    """hoproutes' quoted form of outside text."""
    out = ''
    for b in text.encode('utf-8'):
        if b in (0x22, 0x5c):
            out += '\\' + chr(b)
        elif 0x20 <= b < 0x7f:
            out += chr(b)
        else:
            out += '\\x%02x' % b
    return '"' + out + '"'


def shown_key(key):
    """A prefix as diff lists it."""
    return ''.join(chr(b) if 0x20 < b < 0x7f and b != 0x5c else '\\x%02x' % b for b in key.encode('utf-8'))


def printable(text):
    """A name from the statistics file as the table shows it."""
    return ''.join(chr(b) if 0x20 <= b <= 0x7e else '?' for b in text.encode('utf-8'))


def hop(h):
    return 'none' if h is None else h


FINDING_KINDS = {
    'count_missing': '^missing: ',
    'count_not_positive': '^not a positive integer$',
    'count_out_of_range': '^out of range for an integer, read as ',
    'count_text_after': '^text after the integer, read as ',
    'zero_byte': '^zero byte, which ends the line: ',
    'extra_tokens': '^tokens past the next hop, ignored: ',
    'no_next_hop': '^no next hop, line ignored$',
    'bad_next_hop': '^next hop (longer than 14 characters|holds a character other than .*), route ignored: ',
    'prefix_too_long': '^prefix .* longer than 13 characters, never matched$',
    'space_in_prefix': '^white space inside prefix .*, kept as part of it$',
    'prefix_not_dialable': '^prefix .* holds a character that no extension can hold, never matched$',
    'replaced': ' is replaced by line [0-9]+$',
    'server_access': "^the server's user .* cannot .* \\(owner .*, group .*, mode [0-7]{4}\\)$",
}


def findings(items, out):
    for f in items:
        if not re.search(FINDING_KINDS[f['kind']], f['message']):
            fail('kind %s for %r' % (f['kind'], f['message']))
        if (f['line'] is None) != (f['file'] != 'COtable.txt' or f['kind'] == 'server_access'):
            fail('line %r of %s' % (f['line'], f['file']))
        where = f['file'] if f['line'] is None else '%s:%d' % (f['file'], f['line'])
        print('%s: %s' % (where, f['message']), file=out)


def lookup(d):
    for l in d['lookups']:
        o, n = l['outcome'], l['number']
        dialled = o in ('prefix', 'default', 'none')
        if (l['extension'] is None) == dialled or (l['command'] is None) == dialled:
            fail('extension and command of %r' % l)
        if (l['next_hop'] is None) != (o not in ('prefix', 'default')) or (l['line'] is None) != (l['next_hop'] is None):
            fail('next hop and line of %r' % l)
        if (l['reason'] is None) != (o != 'refused'):
            fail('reason of %r' % l)
        if o == 'refused':
            print('%s: refused by hopserver (%s), no command sent' % (shown(n), l['reason']))
        elif o == 'no_extension':
            print('%s: no extension for hopserver, no command sent' % shown(n))
        else:
            given = n if n == l['extension'] else shown(n)
            if o == 'none':
                print('%s: no route: a fresh handler sends %s' % (given, l['command']))
            else:
                print('%s: %s (COtable.txt:%d%s): %s' % (given, l['next_hop'], l['line'],
                                                         ', default route' if o == 'default' else '', l['command']))


def check(d):
    findings(d['findings'], sys.stdout)


def diff(d):
    findings(d['findings'], sys.stderr)
    for c in d['changes']:
        line = '%s: %s -> %s' % ('default' if c['prefix'] is None else shown_key(c['prefix']), hop(c['old']),
                                 hop(c['new']))
        if c['except']:
            line += ', except ' + ' '.join(shown_key(e) for e in c['except'])
        print(line)
    recent = d['recent_calls']
    if recent is None:
        return
    if sum(m['calls'] for m in recent['moves']) != recent['moved'] or recent['moved'] > recent['calls']:
        fail('moved calls of %r' % recent)
    if not d['changes']:
        if recent['moved']:
            fail('calls moved without a change')
        return
    print('recent calls: %d of %d would be routed elsewhere' % (recent['moved'], recent['calls']))
    lines = {}  # a next hop named "none" shares its line with no route
    for m in recent['moves']:
        text = '%s -> %s' % (hop(m['old']), hop(m['new']))
        lines[text] = lines.get(text, 0) + m['calls']
    for text, calls in sorted(lines.items(), key=lambda line: (-line[1], line[0])):
        print('%s: %d' % (text, calls))


def recent(d):
    for c in d['calls']:
        print('%s %s %s COtable.txt:%d %d %s' % (c['time'] or 'unknown', printable(c['extension']),
                                                printable(c['next_hop']), c['line'] or 0, c['prefix_length'],
                                                c['path'] or '?'))


def bound(ns):
    return '%g ms' % (ns / 1e6) if ns >= 1000000 else '%g us' % (ns / 1e3)


def stats(d):
    out = []
    say = lambda fmt, *args: out.append(fmt % args)
    say('%-24s %s\n', 'listener started', d['listener_started'] or 'unknown')
    say('%-24s %s\n', 'COtable.txt changed', d['table_changed'] or 'unknown')
    say('%-24s %d\n', 'connections', d['connections'])
    say('%-24s %d\n', 'connections unserved', d['connections_unserved'])
    say('%-24s %d\n', 'connections timed out', d['connections_timed_out'])
    say('%-16s %10s %10s %10s\n', 'replies', 'sip', 'h323', 'total')
    sip = h323 = 0
    for route in ('prefix', 'default', 'none', 'error'):
        row = d['replies'][route]
        say('  %-14s %10d %10d %10d\n', route, row['sip'], row['h323'], row['sip'] + row['h323'])
        sip, h323 = sip + row['sip'], h323 + row['h323']
    say('  %-14s %10d %10d %10d\n', 'total', sip, h323, sip + h323)
    say('%-24s index %d, text %d, none %d\n', 'lookups', d['lookups']['index'], d['lookups']['text'],
        d['lookups']['none'])
    say('%-24s written %d, failed %d\n', 'index compiles', d['index_compiles']['written'],
        d['index_compiles']['failed'])
    say('%-24s %d\n', 'console lines dropped', d['console_lines_dropped'])
    t = d['lookup_time']
    if t['lookups'] != sum(b['lookups'] for b in t['buckets']):
        fail('lookups in the buckets of %r' % t)
    n = t['lookups']
    tenths = (t['sum_ns'] + n * 50) // (n * 100) if n else 0  # rounded half up, in integers
    say('%-24s %d lookups, mean %d.%d us\n', 'lookup time', n, tenths // 10, tenths % 10)
    for i, b in enumerate(t['buckets']):
        last = b['up_to_ns'] is None
        if last != (i == len(t['buckets']) - 1):
            fail('bounds of %r' % t)
        name = 'over ' + bound(t['buckets'][i - 1]['up_to_ns']) if last else 'up to ' + bound(b['up_to_ns'])
        say('  %-22s %10d\n', name, b['lookups'])
    out.append('replies by next hop\n')
    for h in d['next_hops']:
        say('  %-22s %10d\n', printable(h['next_hop']), h['replies'])
    say('%-24s %d (hoproutes recent shows the last of them)\n', 'calls recorded', d['calls_recorded'])
    sys.stdout.write(''.join(out))


def decoded(command, hexes):
    d = read_document()
    got = [l['number'] for l in d['lookups']] if command == 'lookup' else [c['prefix'] for c in d['changes']]
    want = [bytes.fromhex(h).decode('utf-8', 'replace') for h in hexes]
    if got != want:
        fail('read %r, not %r' % (got, want))


def main():
    if sys.argv[1] == 'decoded':
        return decoded(sys.argv[2], sys.argv[3:])
    {'lookup': lookup, 'check': check, 'diff': diff, 'recent': recent, 'stats': stats}[sys.argv[1]](read_document())


main()
