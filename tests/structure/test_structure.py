"""The shape of the tree, checked on the sources: the platform layer is the
only folder that includes system headers, includes run one way between the
folders (app down to os), no two files include each other in a circle, and a
session's life and its kinds sit where a newcomer looks for them."""
import os
import re
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), '..', '..'))

# Each folder may include only folders of a lower rank (and itself).
RANKS = {
    'os': 0,
    'common': 1,
    'crypt': 2, 'ram': 2,
    'net': 3, 'serial': 3, 'tls': 3, 'websocket': 3, 'telnet': 3, 'page': 3,
    'channel': 4,
    'session': 5,
    'hub': 6,
    'app': 7,
}

# The C++ library's own headers: the only angle includes above os/, beside
# OpenSSL's, whose TLS engine works on memory and is the same on every
# platform.
CXX_LIBRARY = set('''
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfloat
charconv chrono cinttypes climits clocale cmath compare concepts
condition_variable csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime
cwchar cwctype deque exception execution filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream
istream iterator latch limits list locale map memory memory_resource mutex
new numbers numeric optional ostream queue random ranges ratio regex
scoped_allocator semaphore set shared_mutex source_location span sstream
stack stdexcept stop_token streambuf string string_view syncstream
system_error thread tuple type_traits typeindex typeinfo unordered_map
unordered_set utility valarray variant vector version
'''.split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def sources():
    """Yields (path relative to the root, text) of every product source."""
    for folder in RANKS:
        top = os.path.join(ROOT, folder)
        for base, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith(('.h', '.cpp')):
                    path = os.path.join(base, name)
                    with open(path, encoding='utf-8') as f:
                        yield os.path.relpath(path, ROOT), f.read()


def includes(text):
    return INCLUDE.findall(text)


def module_of(path):
    """A file and its header are one module: session/raw.cpp and session/raw.h."""
    return os.path.splitext(path)[0]


class Structure(unittest.TestCase):
    def test_only_the_platform_layer_includes_system_headers(self):
        found = []
        for path, text in sources():
            if path.startswith('os' + os.sep):
                continue
            for kind, name in includes(text):
                if kind == '<' and name not in CXX_LIBRARY and not name.startswith('openssl/'):
                    found.append(f'{path}: <{name}>')
        self.assertEqual(found, [], 'system headers above the platform layer')

    def test_includes_run_one_way_between_folders(self):
        found = []
        for path, text in sources():
            folder = path.split(os.sep)[0]
            for kind, name in includes(text):
                target = name.split('/')[0]
                if kind == '"' and target in RANKS and target != folder \
                        and RANKS[target] >= RANKS[folder]:
                    found.append(f'{path} includes {name}')
        self.assertEqual(found, [], 'includes that run up or sideways')

    def test_no_circle_between_files(self):
        graph = {}
        for path, text in sources():
            edges = graph.setdefault(module_of(path), set())
            for kind, name in includes(text):
                if kind == '"' and name.split('/')[0] in RANKS:
                    target = module_of(name)
                    if target != module_of(path):
                        edges.add(target)
        circles = find_circles(graph)
        self.assertEqual(circles, [], 'files that include each other')

    def test_the_session_layer_holds_the_receive_loop(self):
        defined = [path for path, text in sources()
                   if path.endswith('.cpp') and re.search(r'^end_reason receive_loop\(', text, re.M)]
        self.assertEqual(defined, [os.path.join('session', 'receive.cpp')])

    def test_the_kinds_table_names_every_kind(self):
        texts = dict(sources())
        table = texts[os.path.join('session', 'kinds.cpp')]
        rows = re.search(r'kinds\[\] = \{(.*?)\};', table, re.S).group(1)
        names = []
        for symbol in re.findall(r'&(\w+)', rows):
            row = re.compile(r'const session_kind ' + symbol + r' = \{.*?\.name = "([^"]+)"', re.S)
            found = [m.group(1) for text in texts.values() for m in [row.search(text)] if m]
            self.assertEqual(len(found), 1, symbol)
            names += found
        self.assertEqual(sorted(names), ['HTTP', 'RAW', 'TELNET', 'TLS', 'WS', 'WS console'])


def find_circles(graph):
    """Every circle of the graph, each once, as a list of modules."""
    circles, state = [], {}

    def visit(node, stack):
        state[node] = 'open'
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 'open':
                circles.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = 'done'

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return circles


if __name__ == '__main__':
    unittest.main()
