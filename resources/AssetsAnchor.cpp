// The library holds only the compiled resource of the wizard's pictures,
// fonts and licence text; this unit gives it a source of its own.
namespace resources {
int AssetsAnchor() {
    return 0;
}
} // namespace resources
