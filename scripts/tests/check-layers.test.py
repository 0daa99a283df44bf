#!/usr/bin/env python3
"""Tests of scripts/check-layers on small trees of its own: each case writes the files it names into
an empty folder, runs the check there and compares what it reports."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check-layers")

# Lib stacks Lib.Low < Lib.Mid < Lib.High, with a private header beside the lowest layer; Other uses
# Lib's layer [low] only; Far uses nothing. Each case adds or replaces files of this tree.
BASE = {
    "Lib/layers.txt": "[low]\nLib.Low Lib.Internal.Low\n[mid]\nLib.Mid Lib.Planned\n[high]\nLib.High\n",
    "Lib/Lib.Low.h": "#pragma once\n",
    "Lib/Lib.Low.cpp": '#include "Lib.Low.h"\n#include "Lib.Internal.Low.h"\n#include <vector>\n',
    "Lib/internal/Lib.Internal.Low.h": '#include "Lib.Low.h"\n',
    "Lib/Lib.Mid.h": '#include "Lib.Low.h"\n',
    "Lib/Lib.Mid.cpp": '#include "Lib.Mid.h"\n#include "ThirdParty.h"\n',
    "Lib/Lib.High.h": '#include "Lib.Mid.h"\n',
    "Lib/Lib.High.Topic.cpp": '#include "Lib.High.h"\n',
    "Other/layers.txt": "uses: Lib:low\n[all]\nOther.A Other.B\n",
    "Other/Other.A.h": '#include "Lib.Low.h"\n',
    "Other/Other.B.h": '#include "Other.A.h"\n',
    "Far/layers.txt": "[all]\nFar.X\n",
    "Far/Far.X.h": "#pragma once\n",
    # Tests are not checked, and their headers are no project headers.
    "Lib/tests/Lib.High.test.cpp": '#include "Lib.Internal.Low.h"\n#include "Far.X.h"\n#include "Lib.Fixture.h"\n',
    "Lib/tests/Lib.Fixture.h": "#pragma once\n",
    "Other/Other.B.cpp": '#include "Lib.Fixture.h"\n',
    # A folder without a table of its own is its parent's.
    "Lib/Part/Lib.Mid.Part.cpp": '#include "Lib.Low.h"\n',
}

# A client library over a host program: the model below, a script API above it, the host on its
# own; each case makes one of them reach where its table does not let it.
CLIENT = {
    "Host/layers.txt": "[program]\nHost.Main\n",
    "Host/Host.Main.h": "#pragma once\n",
    "Client/layers.txt": "[model]\nClient.Session\n",
    "Client/Client.Session.h": "#pragma once\n",
    "Client/ScriptAPI/layers.txt": "uses: Client\n[wrappers]\nv8.wrappers\n",
    "Client/ScriptAPI/v8.wrappers.h": '#include "Client.Session.h"\n',
}

CASES = [
    # (name, files changed (None removes one), lines expected in the report; none: a clean run)
    ("the tree as it stands", {}, []),
    ("an include of a layer above",
     {"Lib/Lib.Low.cpp": '#include "Lib.Low.h"\n#include "Lib.High.h"\n'},
     ["Lib/Lib.Low.cpp:2: Lib.Low [low] includes Lib.High.h of Lib.High [high], a layer above its own"]),
    ("a private header that reaches a layer above its own",
     {"Lib/internal/Lib.Internal.Low.h": '#include "Lib.Low.h"\n#include "Lib.Mid.h"\n'},
     ["Lib/internal/Lib.Internal.Low.h:2: Lib.Internal.Low [low] includes Lib.Mid.h of Lib.Mid [mid], a layer "
      "above its own"]),
    ("a topic file speaks for its module",
     {"Lib/Lib.Mid.Topic.cpp": '#include "Lib.High.h"\n'},
     ["Lib/Lib.Mid.Topic.cpp:1: Lib.Mid [mid] includes Lib.High.h of Lib.High [high], a layer above its own"]),
    ("a file in no layer",
     {"Lib/Lib.Stray.cpp": '#include "Lib.Low.h"\n'},
     ["Lib/Lib.Stray.cpp: Lib.Stray stands in no layer of Lib/layers.txt"]),
    ("a cycle within a layer",
     {"Other/Other.A.cpp": '#include "Other.B.h"\n'},
     ["Other/layers.txt: include cycle among Other.A Other.B"]),
    ("a cycle within a core layer is allowed",
     {"Other/layers.txt": "uses: Lib:low\n[all] core\nOther.A Other.B\n", "Other/Other.A.cpp": '#include "Other.B.h"\n'},
     []),
    ("a cycle through a private header",
     {"Lib/layers.txt": "[low]\nLib.Low Lib.Internal.Low Lib.Side\n[mid]\nLib.Mid Lib.Planned\n[high]\nLib.High\n",
      "Lib/Lib.Side.h": '#include "Lib.Low.h"\n',
      "Lib/internal/Lib.Internal.Low.h": '#include "Lib.Side.h"\n'},
     ["Lib/layers.txt: include cycle among Lib.Low Lib.Side"]),
    ("a library it does not use",
     {"Other/Other.B.h": '#include "Far.X.h"\n'},
     ["Other/Other.B.h:1: Other.B includes Far.X.h of Far, which Other/layers.txt does not use"]),
    ("a layer of a used library it does not use",
     {"Other/Other.B.h": '#include "Lib.Mid.h"\n'},
     ["Other/Other.B.h:1: Other.B includes Lib.Mid.h of Lib [mid], a layer Other/layers.txt does not use"]),
    ("another library's private header",
     {"Other/Other.B.h": '#include "Lib.Internal.Low.h"\n'},
     ["Other/Other.B.h:1: Other.B includes Lib.Internal.Low.h, private to Lib"]),
    ("a library or a layer that is not there",
     {"Far/layers.txt": "uses: Nowhere Lib:top\n[all]\nFar.X\n"},
     ["Far/layers.txt: uses Nowhere, which has no layers.txt",
      "Far/layers.txt: uses layer [top] of Lib, which has none of that name"]),
    ("a subfolder's file in no layer of its parent",
     {"Lib/Part/Lib.Stray.cpp": "#pragma once\n"},
     ["Lib/Part/Lib.Stray.cpp: Lib.Stray stands in no layer of Lib/layers.txt"]),
    ("a folder of sources that no table covers",
     {"Loose/Loose.h": '#include "Lib.High.h"\n'},
     ["Loose: holds sources, but no layers.txt covers it"]),
    ("a project header that no table places",
     {"Loose/Loose.h": "#pragma once\n", "Far/Far.X.h": '#include "Loose.h"\n'},
     ["Loose: holds sources, but no layers.txt covers it",
      "Far/Far.X.h:1: Far.X includes Loose.h, a project header that no layers.txt places"]),
    ("the host includes a client header",
     {**CLIENT, "Host/Host.Main.cpp": '#include "Client.Session.h"\n'},
     ["Host/Host.Main.cpp:1: Host.Main includes Client.Session.h of Client, which Host/layers.txt does not use"]),
    ("the host includes a header of a client without a table",
     {**CLIENT, "Client/layers.txt": None, "Client/ScriptAPI/layers.txt": None,
      "Host/Host.Main.cpp": '#include "Client.Session.h"\n'},
     ["Client: holds sources, but no layers.txt covers it",
      "Client/ScriptAPI: holds sources, but no layers.txt covers it",
      "Host/Host.Main.cpp:1: Host.Main includes Client.Session.h, a project header that no layers.txt places"]),
    ("the client includes a host header",
     {**CLIENT, "Client/Client.Session.cpp": '#include "Client.Session.h"\n#include "Host.Main.h"\n'},
     ["Client/Client.Session.cpp:2: Client.Session includes Host.Main.h of Host, which Client/layers.txt does not use"]),
    ("a model file includes a script-API header",
     {**CLIENT, "Client/Client.Session.cpp": '#include "v8.wrappers.h"\n'},
     ["Client/Client.Session.cpp:1: Client.Session includes v8.wrappers.h of Client/ScriptAPI, which "
      "Client/layers.txt does not use"]),
    ("the client as its tables let it",
     {**CLIENT, "Client/Client.Session.cpp": '#include "Client.Session.h"\n',
      "Client/ScriptAPI/v8.wrappers.cpp": '#include "v8.wrappers.h"\n#include "Client.Session.h"\n'},
     []),
    ("a header belongs to the table of its folder, whatever its name begins with",
     {**CLIENT, "Client/ScriptAPI/layers.txt": "uses: Client\n[wrappers]\nv8.wrappers Client.Session.Host\n",
      "Client/ScriptAPI/Client.Session.Host.h": '#include "Client.Session.h"\n',
      "Client/Client.Session.cpp": '#include "Client.Session.Host.h"\n'},
     ["Client/Client.Session.cpp:1: Client.Session includes Client.Session.Host.h of Client/ScriptAPI, which "
      "Client/layers.txt does not use"]),
    ("two headers of one name",
     {"Other/Lib.Low.h": "#pragma once\n"},
     ["Other/Lib.Low.h: Lib.Low.h stands in Lib too (includes go by file name)",
      "Other/Lib.Low.h: Lib.Low stands in no layer of Other/layers.txt"]),
    ("tables that use each other",
     {"Far/layers.txt": "uses: Other\n[all]\nFar.X\n", "Other/layers.txt": "uses: Lib:low Far\n[all]\nOther.A Other.B\n"},
     ["layers.txt: the tables of Far Other use each other in a cycle"]),
    ("a table that does not hold together",
     {"Far/layers.txt": "Far.Y\n[all]\nFar.X\n[all]\nFar.X\n[broken\n"},
     ["Far/layers.txt:1: modules before the first layer heading",
      "Far/layers.txt:4: layer [all] is given twice",
      "Far/layers.txt:5: Far.X stands in two layers",
      "Far/layers.txt:6: not a layer heading: [broken"]),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, [line for line in done.stdout.splitlines() if line]


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, changes, expected in CASES:
            with self.subTest(name):
                code, report = run({**BASE, **changes})
                self.assertEqual(sorted(report), sorted(expected))
                self.assertEqual(code, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
