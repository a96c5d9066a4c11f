// The window shell on macOS: AppKit and WKWebView behind ui.h. The
// navigation rule itself is the shared one of navigation.h. Built without
// ARC: the one delegate object lives in a process-wide strong reference.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/navigation.h"
#include "app/ui.h"

namespace {
char* gSnapshotPath = nullptr;
double gSnapshotDelay = 0;
}  // namespace

@interface VeskApp : NSObject <NSApplicationDelegate, NSWindowDelegate, WKUIDelegate, WKNavigationDelegate>
@property(atomic, strong) NSWindow* window;
@property(atomic, strong) WKWebView* web;
@property(atomic, copy) NSString* origin;
@property(atomic, copy) NSString* title;
@property(atomic, copy) NSString* snapshotPath;
@property(atomic) double snapshotDelay;
@end

static VeskApp* gApp = nil;

@implementation VeskApp

// Stopping the loop, not ending the process: the entry point disconnects
// the session once vesk_run has returned. The posted event wakes the loop
// also when no event is being handled (the end of a snapshot).
- (void)quitApp {
  [NSApp stop:nil];
  NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                     location:NSZeroPoint
                                modifierFlags:0
                                    timestamp:0
                                 windowNumber:0
                                      context:nil
                                      subtype:0
                                        data1:0
                                        data2:0];
  [NSApp postEvent:wake atStart:YES];
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  [self quitApp];
  return NSTerminateCancel;
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  return NO;
}

- (BOOL)windowShouldClose:(NSWindow*)sender {
  [self quitApp];
  return NO;
}

- (BOOL)sameOrigin:(NSURL*)url {
  if (!url) return NO;
  return vesk::app::sameOrigin(self.origin.UTF8String ?: "", url.absoluteString.UTF8String ?: "");
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures {
  NSURL* url = navigationAction.request.URL;
  if (url && vesk::app::newWindowOpensBrowser(url.absoluteString.UTF8String ?: ""))
    [[NSWorkspace sharedWorkspace] openURL:url];
  return nil;
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  NSURL* url = navigationAction.request.URL;
  const std::string text = url ? std::string(url.absoluteString.UTF8String ?: "") : std::string();
  const auto target = url ? std::optional<std::string_view>(text) : std::nullopt;
  switch (vesk::app::decideNavigation(self.origin.UTF8String ?: "", target)) {
    case vesk::app::Navigation::allow:
      decisionHandler(WKNavigationActionPolicyAllow);
      return;
    case vesk::app::Navigation::openInBrowser:
      [[NSWorkspace sharedWorkspace] openURL:url];
      decisionHandler(WKNavigationActionPolicyCancel);
      return;
    case vesk::app::Navigation::cancel:
      decisionHandler(WKNavigationActionPolicyCancel);
      return;
  }
}

// Only the first finished navigation of the run leads to a picture.
- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  NSString* path = self.snapshotPath;
  if (path.length == 0) return;
  self.snapshotPath = nil;
  VeskApp* me = self;
  const int64_t delay = static_cast<int64_t>(self.snapshotDelay * NSEC_PER_SEC);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delay), dispatch_get_main_queue(), ^{
    [me.web takeSnapshotWithConfiguration:nil
                        completionHandler:^(NSImage* image, NSError* error) {
                          if (image) {
                            NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithData:image.TIFFRepresentation];
                            NSData* png = [rep representationUsingType:NSBitmapImageFileTypePNG properties:@{}];
                            [png writeToFile:path atomically:YES];
                            [rep release];
                          } else if (error) {
                            std::fprintf(stderr, "snapshot failed: %s\n", error.localizedDescription.UTF8String);
                          }
                          [me quitApp];
                        }];
  });
}

- (void)buildMenus {
  NSMenu* main = [[NSMenu alloc] init];

  NSMenuItem* appItem = [main addItemWithTitle:self.title action:nil keyEquivalent:@""];
  NSMenu* appMenu = [[NSMenu alloc] initWithTitle:self.title];
  [appMenu addItemWithTitle:[@"Hide " stringByAppendingString:self.title] action:@selector(hide:) keyEquivalent:@"h"];
  NSMenuItem* others = [appMenu addItemWithTitle:@"Hide Others"
                                          action:@selector(hideOtherApplications:)
                                   keyEquivalent:@"h"];
  [others setKeyEquivalentModifierMask:0x180000];
  [appMenu addItemWithTitle:@"Show All" action:@selector(unhideAllApplications:) keyEquivalent:@""];
  [appMenu addItem:[NSMenuItem separatorItem]];
  [appMenu addItemWithTitle:[@"Quit " stringByAppendingString:self.title]
                     action:@selector(terminate:)
              keyEquivalent:@"q"];
  [appItem setSubmenu:appMenu];

  NSMenuItem* editItem = [main addItemWithTitle:@"Edit" action:nil keyEquivalent:@""];
  NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Edit"];
  [edit addItemWithTitle:@"Undo" action:@selector(undo:) keyEquivalent:@"z"];
  NSMenuItem* redo = [edit addItemWithTitle:@"Redo" action:@selector(redo:) keyEquivalent:@"z"];
  [redo setKeyEquivalentModifierMask:0x120000];
  [edit addItem:[NSMenuItem separatorItem]];
  [edit addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
  [edit addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
  [edit addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
  [edit addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
  [editItem setSubmenu:edit];

  NSMenuItem* windowItem = [main addItemWithTitle:@"Window" action:nil keyEquivalent:@""];
  NSMenu* window = [[NSMenu alloc] initWithTitle:@"Window"];
  [window addItemWithTitle:@"Minimize" action:@selector(performMiniaturize:) keyEquivalent:@"m"];
  [window addItemWithTitle:@"Close" action:@selector(performClose:) keyEquivalent:@"w"];
  [windowItem setSubmenu:window];
  [NSApp setWindowsMenu:window];

  [NSApp setMainMenu:main];
  [appMenu release];
  [edit release];
  [window release];
  [main release];
}

@end

// Launch Services already brings a running application to the front instead
// of starting it twice, and a window server is always there.
extern "C" int vesk_claim_window(int) { return VESK_CLAIM_OWN; }

// The Dock already shows the running application; the session has no
// status item of its own on macOS.
extern "C" void vesk_set_session(const vesk_session*) {}

extern "C" void vesk_set_snapshot(const char* path, double delay) {
  std::free(gSnapshotPath);
  gSnapshotPath = path ? strdup(path) : nullptr;
  gSnapshotDelay = delay;
}

extern "C" void vesk_run(const char* title, const char* url, const char* origin, int width, int height) {
  @autoreleasepool {
    [NSApplication sharedApplication];
    gApp = [[VeskApp alloc] init];
    gApp.title = [NSString stringWithUTF8String:title ?: ""];
    gApp.origin = [NSString stringWithUTF8String:origin ?: ""];
    if (gSnapshotPath) {
      gApp.snapshotPath = [NSString stringWithUTF8String:gSnapshotPath];
      gApp.snapshotDelay = gSnapshotDelay;
    }
    [NSApp setDelegate:gApp];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    [gApp buildMenus];

    const NSRect frame = NSMakeRect(0, 0, width, height);
    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    WKWebView* web = [[WKWebView alloc] initWithFrame:frame configuration:config];
    gApp.web = web;
    [web release];
    web.UIDelegate = gApp;
    web.navigationDelegate = gApp;
    web.allowsBackForwardNavigationGestures = NO;
    // The window's dark background shows wherever the page has not painted.
    [web setValue:@NO forKey:@"drawsBackground"];
    if (@available(macOS 13.3, *)) web.inspectable = std::getenv("VESK_DEVTOOLS") != nullptr;

    NSWindow* window = [[NSWindow alloc] initWithContentRect:frame
                                                   styleMask:15
                                                     backing:NSBackingStoreBuffered
                                                       defer:NO];
    gApp.window = window;
    [window release];
    window.title = gApp.title;
    window.delegate = gApp;
    window.releasedWhenClosed = NO;
    window.contentView = web;
    window.contentMinSize = NSMakeSize(360, 560);
    window.backgroundColor = [NSColor colorWithSRGBRed:0.04 green:0.09 blue:0.16 alpha:1.0];
    [window center];
    [window setFrameAutosaveName:@"VeskStormgliderMainWindow"];

    NSURL* pageURL = [NSURL URLWithString:[NSString stringWithUTF8String:url ?: ""]];
    if (pageURL) [web loadRequest:[NSURLRequest requestWithURL:pageURL]];
    [window makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    [NSApp run];

    [config release];
  }
}
