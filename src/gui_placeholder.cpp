// Keeps the GUI library non-empty while its windows are being built.
namespace vantorell::ui { int guiLibraryAnchor = 0; }
