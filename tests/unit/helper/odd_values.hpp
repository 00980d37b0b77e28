#pragma once

#include <string>

namespace tobiri::testing {

/// Python that defines `odd(xml)`: a dictionary of values an earlier codec changed or refused
/// (integers of 2^63 and above, zero bytes in strings and keys, dates with microseconds and
/// far outside the current years, nesting 600 deep, non-BMP text, reals in every form), and
/// `preferences(xml)`: network preferences with two services whose proxies and neighbours
/// hold those values. XML cannot carry zero bytes or sub-second dates, so its variant has none.
inline const std::string oddValuesPython = R"PY(
import datetime, plistlib, sys
sys.setrecursionlimit(20000)

def nested(depth):
    v = 'bottom'
    for i in range(depth):
        v = [v] if i % 2 else {'level': v}
    return v

def odd(xml):
    d = {
        'big': 2**63, 'max': 2**64 - 1, 'min': -2**63, 'minus': -1, 'byte': 255, 'short': 65535,
        'word': 2**32, 'wide': 2**53 + 1,
        'reals': [0.1, -0.0, 1e300, 5e-324, float('inf'), -float('inf'), 1e16, 123456.789, 1.0],
        'old': datetime.datetime(1900, 1, 1), 'first': datetime.datetime(1, 1, 1),
        'future': datetime.datetime(2100, 6, 1, 12, 0, 0),
        'last': datetime.datetime(9999, 12, 31, 23, 59, 59),
        'text': 'Ünïcödé ✓ 𝄞 <&> "quoted"', 'empty': '', 'tab': 'a\tb\nc',
        'data': bytes(range(256)) * 3, 'nodata': b'', 'yes': True, 'no': False,
        'deep': nested(600), 'emptydict': {}, 'emptyarray': [],
        'Ключ': 'значение',
    }
    if not xml:
        d['nul'] = 'before\x00after'
        d['key\x00with nul'] = 'x'
        d['micro'] = datetime.datetime(2024, 5, 6, 7, 8, 9, 123457)
        d['uid'] = plistlib.UID(7)
    return d

def preferences(xml):
    link = lambda i: {'__LINK__': '/NetworkServices/' + i}
    wifi = {'HTTPEnable': 1, 'HTTPProxy': '10.0.0.1', 'HTTPPort': 8080,
            'ExceptionsList': ['*.lan', 'odd\tentry'], 'Odd': odd(xml),
            'ProxyAutoConfigJavaScript': 'function FindProxyForURL(u, h) { return "DIRECT"; }'}
    eth = {'HTTPSEnable': 2**64 - 1, 'SOCKSEnable': 1.5, 'ExcludeSimpleHostnames': True}
    if not xml:
        eth['FTPEnable'] = 'text\x00zero'
    return {
        'CurrentSet': '/Sets/S',
        'Elsewhere': odd(xml),
        'NetworkServices': {
            'A': {'UserDefinedName': 'Wi-Fi', 'Proxies': wifi},
            'B': {'UserDefinedName': 'Ethernet', 'Proxies': eth},
        },
        'Sets': {'S': {'Network': {'Service': {'A': link('A'), 'B': link('B')},
                                   'Global': {'IPv4': {'ServiceOrder': ['A', 'B']}}}}},
    }

def dump(value, path, xml):
    with open(path, 'wb') as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_XML if xml else plistlib.FMT_BINARY)
)PY";

}  // namespace tobiri::testing
