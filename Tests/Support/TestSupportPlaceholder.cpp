// Keeps the support library a real archive until its helpers land.
namespace tesk::test { int supportLibraryAnchor = 0; }
