// Starts the embedded Node.js runtime once; the configure step runs it.
#include <node.h>
int main() {
  char a0[] = "node", a1[] = "-e", a2[] = "console.log('kestrova-node-ok')";
  char* argv[] = {a0, a1, a2, nullptr};
  return node::Start(3, argv);
}
