/*
 * Provides the three things the `app` webview is given. The bridge script is fixed JavaScript that
 * installs window.__TOVISK_DESKTOP__, whose members forward to the page IPC's invoke and, when
 * that rejects, mostly navigate to a tovisk address instead. compose_init_script joins that text,
 * the optional gate script and an assignment of the web URL to webOrigin. app_user_agent builds a
 * browser-like user agent carrying the version, the sign-in port and the client OS.
 */
#include "shell/bridge.h"

#include <nlohmann/json.hpp>

#include "util/config.h"

namespace tovisk::shell {
namespace {

// The bridge never throws: each member either returns the invocation's promise to the page or
// catches its rejection and falls back to a tovisk address that the navigation handler catches.
constexpr std::string_view kBridge = R"JS((function(){
if(window.__TOVISK_DESKTOP__){return;}
function invokeCmd(cmd,args){
var ipc=null;
try{var g=window.__TOVISK_IPC__;if(g&&typeof g.invoke==="function"){ipc=g;}}catch(e){ipc=null;}
if(ipc){try{return ipc.invoke(cmd,args||{});}catch(e){return Promise.reject(e instanceof Error?e:new Error(String(e)));}}
return Promise.reject(new Error("desktop commands are not available"));
}
function go(u){try{window.location.assign(u);}catch(e){}}
window.__TOVISK_DESKTOP__={
update:{status:"idle"},
webOrigin:"",
relaunchToUpdate:function(){return invokeCmd("relaunch_to_update").catch(function(){go("tovisk://update/relaunch");});},
notifyReplyReady:function(title,body,path){return window.__TOVISK_DESKTOP__.notifyOs(title,body,"reply",path);},
notifyOs:function(title,body,kind,path,force){
var a={title:String(title||"Tovisk"),body:String(body||""),kind:kind?String(kind):null,path:path?String(path):null,force:force===true};
return invokeCmd("notify_os",a).catch(function(){
try{var u=new URL("tovisk://notify");u.searchParams.set("title",a.title);u.searchParams.set("body",a.body);
if(kind){u.searchParams.set("kind",String(kind));}if(path){u.searchParams.set("path",String(path));}
if(force===true){u.searchParams.set("force","1");}go(u.toString());}catch(e){}
});},
startupReady:function(){return invokeCmd("startup_ready").catch(function(){go("tovisk://splash/ready");});},
openAppMenu:function(){try{window.dispatchEvent(new Event("tovisk:close-command-palette"));}catch(e){}
return invokeCmd("open_app_menu").catch(function(){go("tovisk://menu");});},
setTrayApps:function(apps){return invokeCmd("set_tray_apps",{apps:apps||[]}).catch(function(){});},
enrollRunner:function(token){return invokeCmd("runner_enroll",{token:token?String(token):""}).catch(function(){});},
computerName:function(){return invokeCmd("computer_name");},
stopBuild:function(){return invokeCmd("runner_stop").catch(function(){});},
pickBuildFolder:function(){return invokeCmd("pick_build_folder");}
};
})();)JS";

}  // namespace

std::string_view desktop_bridge_script() { return kBridge; }

std::string compose_init_script(const std::optional<std::string>& gate_script,
                                std::string_view web_url) {
  // The bridge comes first, so the gate script and the webOrigin line below run with the object
  // already installed.
  std::string script(kBridge);
  if (gate_script) {
    script += *gate_script;
  }
  std::string origin;
  try {
    // dump() writes the URL as a quoted, escaped JSON string literal, so a value such as a"b
    // becomes "a\"b" and cannot end the assignment it is spliced into.
    origin = nlohmann::json(std::string(web_url)).dump();
  } catch (const nlohmann::json::exception&) {
    origin = "\"\"";  // a web URL that is not valid UTF-8 cannot be written as a JSON string
  }
  // The && guard makes the assignment a no-op when no object exists. When the bridge found an
  // object already installed and returned early, this line still overwrites that object's
  // webOrigin.
  script += "window.__TOVISK_DESKTOP__&&(window.__TOVISK_DESKTOP__.webOrigin=";
  script += origin;
  script += ");";
  return script;
}

std::string app_user_agent(std::uint16_t signin_port) {
  std::string ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/131.0.0.0 Safari/537.36 ToviskDesktop/";
  ua += config::version();
  ua += " (loopback ";
  // A port of 51234 yields a user agent ending in "ToviskDesktop/<version> (loopback 51234;
  // <os>)".
  ua += std::to_string(signin_port);
  ua += "; ";
  ua += config::client_os();
  ua += ")";
  return ua;
}

}  // namespace tovisk::shell
