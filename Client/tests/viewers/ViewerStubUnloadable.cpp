// ViewerStubUnloadable.cpp - a library the loader refuses: it needs a symbol nothing defines, and
// the client loads viewers with every symbol bound at once.
extern "C" void KsViewerStubSymbolNobodyDefines();

extern "C" __attribute__((visibility("default"))) void CreateViewer(void**, const char16_t*, unsigned long) {
  KsViewerStubSymbolNobodyDefines();
}
