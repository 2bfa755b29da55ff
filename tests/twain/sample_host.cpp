// A TWAIN application without any toolkit, the way the Linux manager's sample application drives a source:
// it loads the source, opens it, enables it with ShowUI and ModalUI and no parent, and then only waits on a
// semaphore that its callback posts. Run it by hand to use Brisvane.ds as a user would:
//
//   brisvane_sample_host /usr/local/lib/twain/brisvane/Brisvane.ds [out.bmp [acquisitions]]
//
// The window appears; Snap (or Live, then Snap) and "Exit and return image" hand the image over natively,
// and it is written to out.bmp (default: transfer.bmp; the n-th acquisition's to out-n.bmp). With a count,
// the source stays open and is enabled again after each acquisition, as applications that take page after
// page do. It plays the manager itself (the stand-in manager library it links receives the source's
// notifications).
#include <dlfcn.h>
#include <semaphore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dib.h"
#include "twain/fakedsm/fakedsm.h"
#include "twain/twain.h"

namespace {

sem_t Notified;
TW_UINT16 LastNotice = 0;

void Callback(TW_UINT16 msg) {
  if (msg != MSG_XFERREADY && msg != MSG_CLOSEDSREQ) return;
  LastNotice = msg;
  sem_post(&Notified);
}

TW_UINT16 Condition(DSENTRYPROC entry, TW_IDENTITY& app) {
  TW_STATUS s{};
  entry(&app, DG_CONTROL, DAT_STATUS, MSG_GET, &s);
  return s.ConditionCode;
}

// One session of the opened source: enable, wait for its notice, take the image or the close request,
// disable. False when it ended without what the user chose.
bool Acquire(DSENTRYPROC entry, TW_IDENTITY& app, const char* out) {
  TW_USERINTERFACE ui{1, 1, nullptr};
  const TW_UINT16 rc = entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  std::printf("MSG_ENABLEDS answered %u\n", rc);
  if (rc != TWRC_SUCCESS && rc != TWRC_CHECKSTATUS) {
    std::fprintf(stderr, "enabling failed, condition %u\n", Condition(entry, app));
    return false;
  }
  sem_wait(&Notified);  // the sample's wait: no event loop ever runs here

  bool done = false;
  if (LastNotice == MSG_XFERREADY) {
    TW_IMAGEINFO info{};
    entry(&app, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
    std::printf("image: %d x %d, %d bits per pixel\n", info.ImageWidth, info.ImageLength, info.BitsPerPixel);
    TW_HANDLE h = nullptr;
    if (entry(&app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h) == TWRC_XFERDONE && h != nullptr) {
      const BITMAPINFOHEADER hdr = LoadInfoHeader(static_cast<const uint8_t*>(h));
      const size_t dib = 40 + 4 * DibColorCount(hdr.biBitCount) + hdr.biSizeImage;
      uint8_t file[kFileHeaderBytes];
      StoreFileHeader(BITMAPFILEHEADER{BFT_BITMAP, static_cast<uint32_t>(kFileHeaderBytes + dib), 0, 0,
                                       static_cast<uint32_t>(kFileHeaderBytes + dib - hdr.biSizeImage)},
                      file);
      if (FILE* f = std::fopen(out, "wb")) {
        std::fwrite(file, 1, sizeof file, f);
        std::fwrite(h, 1, dib, f);
        std::fclose(f);
        std::printf("written: %s\n", out);
        done = true;
      }
      free(h);
    } else {
      std::fprintf(stderr, "native transfer failed, condition %u\n", Condition(entry, app));
    }
    TW_PENDINGXFERS pending{};
    entry(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
  } else {
    std::printf("the user closed the source without an image\n");
    done = true;
  }
  entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <source.ds> [out.bmp [acquisitions]]\n", argv[0]);
    return 2;
  }
  const char* out = argc > 2 ? argv[2] : "transfer.bmp";
  sem_init(&Notified, 0, 0);
  FakeDsm_SetHook(Callback);

  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<DSENTRYPROC>(dlsym(module, "DS_Entry"));
  if (!entry) {
    std::fprintf(stderr, "no DS_Entry in %s\n", argv[1]);
    return 1;
  }
  TW_IDENTITY app{};
  app.Id = 1;
  app.ProtocolMajor = 2;
  app.SupportedGroups = DG_CONTROL | DG_IMAGE;
  std::strcpy(app.ProductName, "Sample Host");
  TW_IDENTITY ds{};
  entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &ds);
  std::printf("source: %s / %s / %s\n", ds.Manufacturer, ds.ProductFamily, ds.ProductName);
  ds.Id = 2;
  if (entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds) != TWRC_SUCCESS) {
    std::fprintf(stderr, "MSG_OPENDS failed, condition %u\n", Condition(entry, app));
    return 1;
  }
  const int acquisitions = argc > 3 ? std::atoi(argv[3]) : 1;
  int result = acquisitions >= 1 ? 0 : 2;
  for (int n = 1; n <= acquisitions; ++n) {
    std::string name = out;
    if (n > 1) name.insert(name.ends_with(".bmp") ? name.size() - 4 : name.size(), "-" + std::to_string(n));
    if (!Acquire(entry, app, name.c_str())) result = 1;
  }
  entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds);
  dlclose(module);
  return result;
}
