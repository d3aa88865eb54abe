// The page-side framework, injected into every webview of the main window.
//
// Native calls go through a script message handler that exists only in an isolated script world,
// so no page script, and no script of any frame, can reach it directly. The top frame's main world
// gets a small shim, window.__TOVISK_IPC__, that posts its calls to its own window; the isolated
// world accepts only messages whose source is that same window (a frame of another origin cannot
// post as the top window), forwards them natively and posts the answer back.
//
// Event listeners live in the page, in this shim: the shell delivers an event by evaluating a call
// of the shim's hidden __deliverEvent with the event as JSON. A page can call that itself, but only
// to raise events in its own document.
#pragma once

namespace tovisk::platform::gtk {

// Name of the isolated script world; the relay below runs in it and reaches
// window.webkit.messageHandlers.toviskIpc from there, while the shim in the main world never
// touches that handler and can only post messages to its own window.
inline constexpr const char* kIpcWorld = "tovisk-ipc";
// Must equal the property name the relay calls, window.webkit.messageHandlers.toviskIpc, or every
// call is answered with an error.
inline constexpr const char* kIpcHandler = "toviskIpc";

// The shim's invoke turns arguments into JSON and accepts only a JSON object: no arguments become
// "{}", and an array such as [1] is rejected. Each call takes the next id, waits in pending, and
// is posted to its own window as a "call". A "reply" with a known id settles that promise once,
// with the value (null when there is none) or the error text. listen registers the event natively
// before it keeps the handler in the page. deliverEvent calls a copy of the handler list, so a
// handler that unlistens does not skip the next one.
inline constexpr const char* kMainWorldShim = R"JS((function(){
if(window.__TOVISK_IPC__){return;}
var seq=0,pending={};
window.addEventListener("message",function(e){
if(e.source!==window){return;}var d=e.data;
if(!d||typeof d!=="object"||d.__toviskIpc!=="reply"||!pending[d.id]){return;}
var p=pending[d.id];delete pending[d.id];
if(d.ok){p.resolve(d.value===undefined?null:d.value);}else{p.reject(String(d.error));}
});
function invoke(cmd,args){
return new Promise(function(resolve,reject){
var payload;
try{payload=JSON.stringify(args===undefined||args===null?{}:args);}catch(e){reject(String(e&&e.message||e));return;}
if(payload===undefined||payload.charAt(0)!=="{"){reject("arguments must be an object");return;}
var id=++seq;pending[id]={resolve:resolve,reject:reject};
window.postMessage({__toviskIpc:"call",id:id,cmd:String(cmd),args:payload},"*");
});
}
function fn(name){return function(){return invoke(name,{});};}
var listeners=new Map();
function unlisten(event,handler){
return invoke("event:unlisten",{event:event}).then(function(){
var list=listeners.get(event);if(!list){return null;}
var i=list.indexOf(handler);if(i>=0){list.splice(i,1);}
if(!list.length){listeners.delete(event);}
return null;
});
}
function listen(event,handler){
if(typeof handler!=="function"){return Promise.reject("handler must be a function");}
return invoke("event:listen",{event:event}).then(function(){
var list=listeners.get(event);if(!list){list=[];listeners.set(event,list);}
list.push(handler);
return function(){return unlisten(event,handler);};
});
}
function deliverEvent(m){
if(!m||typeof m!=="object"){return;}
var list=listeners.get(m.event);if(!list){return;}
var e=Object.freeze({event:m.event,payload:m.payload,source:m.source});
list.slice().forEach(function(h){try{h(e);}catch(err){setTimeout(function(){throw err;},0);}});
}
function hook(register,remove,prefix){
return function(event,handler){
if(typeof handler!=="function"){return Promise.reject("handler must be a function");}
return invoke(register,{event:event}).then(function(){
var key=prefix+event,list=listeners.get(key);if(!list){list=[];listeners.set(key,list);}
list.push(handler);
return function(){return invoke(remove,{event:event}).then(function(){
var l=listeners.get(key);if(!l){return null;}var i=l.indexOf(handler);if(i>=0){l.splice(i,1);}
if(!l.length){listeners.delete(key);}return null;});};
});
};
}
function bytes(b){return b instanceof ArrayBuffer?Array.from(new Uint8Array(b)):ArrayBuffer.isView(b)?Array.from(new Uint8Array(b.buffer,b.byteOffset,b.byteLength)):b;}
function img(i){return i&&typeof i==="object"&&!Array.isArray(i)&&"rid" in i?i.rid:bytes(i);}
function h(r){return r&&typeof r==="object"&&!Array.isArray(r)&&"rid" in r?r.rid:r;}
function items(list){var one=!Array.isArray(list)||(list.length===2&&typeof list[0]==="number"&&typeof list[1]==="string");
return (one?[list]:list).map(function(i){return i&&typeof i==="object"&&!Array.isArray(i)&&"rid" in i?i.rid:i;});}
function q(name,key){return function(rid,value){var a={rid:h(rid)};a[key]=value;return invoke(name,a);};}
function ridFn(name){return function(rid){return invoke(name,{rid:h(rid)});};}
var dirs=["audio","cache","config","data","localData","document","download","picture","public","video","resource","temp","appConfig","appData","appLocalData","appCache","appLog","desktop","executable","font","home","runtime","template"];
var path={resolveDirectory:function(directory,p){return invoke("path:resolve_directory",{directory:directory,path:p});},
resolve:function(){return invoke("path:resolve",{paths:Array.prototype.slice.call(arguments)});},
normalize:function(p){return invoke("path:normalize",{path:p});},
join:function(){return invoke("path:join",{paths:Array.prototype.slice.call(arguments)});},
dirname:function(p){return invoke("path:dirname",{path:p});},
extname:function(p){return invoke("path:extname",{path:p});},
basename:function(p,ext){return invoke("path:basename",{path:p,ext:ext});},
isAbsolute:function(p){return invoke("path:is_absolute",{path:p});}};
dirs.forEach(function(d){path[d+"Dir"]=function(){return invoke("path:resolve_directory",{directory:d});};});
var api={
invoke:invoke,
window:Object.freeze({minimize:fn("window:minimize"),toggleMaximize:fn("window:toggle_maximize"),
internalToggleMaximize:fn("window:internal_toggle_maximize"),
startDragging:fn("window:start_dragging"),close:fn("window:close"),isMaximized:fn("window:is_maximized"),
isMinimized:fn("window:is_minimized"),isFullscreen:fn("window:is_fullscreen"),isFocused:fn("window:is_focused"),
isVisible:fn("window:is_visible"),isDecorated:fn("window:is_decorated"),isResizable:fn("window:is_resizable"),
isClosable:fn("window:is_closable"),isMaximizable:fn("window:is_maximizable"),isMinimizable:fn("window:is_minimizable"),
isEnabled:fn("window:is_enabled"),isAlwaysOnTop:fn("window:is_always_on_top"),
title:fn("window:title"),theme:fn("window:theme"),scaleFactor:fn("window:scale_factor"),
innerSize:fn("window:inner_size"),outerSize:fn("window:outer_size"),innerPosition:fn("window:inner_position"),
outerPosition:fn("window:outer_position"),currentMonitor:fn("window:current_monitor"),
primaryMonitor:fn("window:primary_monitor"),availableMonitors:fn("window:available_monitors"),
monitorFromPoint:function(x,y){return invoke("window:monitor_from_point",{x:x,y:y});},
cursorPosition:fn("window:cursor_position"),activityName:fn("window:activity_name"),
sceneIdentifier:fn("window:scene_identifier"),getAllWindows:fn("window:get_all_windows"),
setTitle:function(title){return invoke("window:set_title",{title:title});}}),
webview:Object.freeze({getAllWebviews:fn("webview:get_all_webviews"),
toggleDevtools:function(label){return invoke("webview:internal_toggle_devtools",{label:label});},
position:function(label){return invoke("webview:position",{label:label});},
size:function(label){return invoke("webview:size",{label:label});}}),
app:Object.freeze({getName:fn("app:name"),getVersion:fn("app:version"),getIdentifier:fn("app:identifier"),
getFrameworkVersion:fn("app:framework_version"),getBundleType:fn("app:bundle_type"),
supportsMultipleWindows:fn("app:supports_multiple_windows"),
registerListener:hook("app:register_listener","app:remove_listener","app:")}),
autostart:Object.freeze({enable:fn("autostart:enable"),disable:fn("autostart:disable"),isEnabled:fn("autostart:is_enabled")}),
notification:Object.freeze({isPermissionGranted:fn("notification:is_permission_granted"),
requestPermission:fn("notification:request_permission"),permissionState:fn("notification:permission_state"),
sendNotification:function(o){if(typeof o==="string"){o={title:o};}
return invoke("notification:notify",o&&typeof o==="object"?{title:o.title,body:o.body,id:o.id}:{});},
show:function(o){return invoke("notification:show",o);},
batch:function(list){return invoke("notification:batch",{notifications:list});},
cancel:function(ids){return invoke("notification:cancel",{notifications:ids});},
cancelAll:fn("notification:cancel_all"),
pending:fn("notification:get_pending"),active:fn("notification:get_active"),
removeActive:function(list){return invoke("notification:remove_active",{notifications:list});},
createChannel:function(c){return invoke("notification:create_channel",c);},
removeChannel:function(id){return invoke("notification:delete_channel",{id:id});},
channels:fn("notification:list_channels"),
registerActionTypes:function(types){return invoke("notification:register_action_types",{types:types});},
registerListener:hook("notification:register_listener","notification:remove_listener","notification:")}),
path:Object.freeze(path),
image:Object.freeze({new:function(rgba,width,height){return invoke("image:new",{rgba:bytes(rgba),width:width,height:height});},
fromBytes:function(b){return invoke("image:from_bytes",{bytes:bytes(b)});},
fromPath:function(p){return invoke("image:from_path",{path:p});},
rgba:ridFn("image:rgba"),size:ridFn("image:size")}),
resources:Object.freeze({close:ridFn("resources:close")}),
menu:Object.freeze({createDefault:fn("menu:create_default"),
append:function(rid,list){return invoke("menu:append",{rid:h(rid),items:items(list)});},
prepend:function(rid,list){return invoke("menu:prepend",{rid:h(rid),items:items(list)});},
insert:function(rid,list,position){return invoke("menu:insert",{rid:h(rid),items:items(list),position:position});},
remove:function(rid,item){return invoke("menu:remove",{rid:h(rid),item:h(item)});},
removeAt:q("menu:remove_at","position"),items:ridFn("menu:items"),
popup:function(rid,at,window){return invoke("menu:popup",{rid:h(rid),at:at,window:window});},
text:ridFn("menu:text"),setText:q("menu:set_text","text"),isEnabled:ridFn("menu:is_enabled"),
setEnabled:q("menu:set_enabled","enabled"),isChecked:ridFn("menu:is_checked"),setChecked:q("menu:set_checked","checked"),
setAccelerator:q("menu:set_accelerator","accelerator"),
setIcon:function(rid,icon){return invoke("menu:set_icon",{rid:h(rid),icon:img(icon)});},
setAsAppMenu:ridFn("menu:set_as_app_menu"),
setAsWindowMenu:function(rid,window){return invoke("menu:set_as_window_menu",{rid:h(rid),window:window});},
setAsWindowsMenuForNSApp:ridFn("menu:set_as_windows_menu_for_nsapp"),
setAsHelpMenuForNSApp:ridFn("menu:set_as_help_menu_for_nsapp")}),
tray:Object.freeze({getById:function(id){return invoke("tray:get_by_id",{id:id});},
removeById:function(id){return invoke("tray:remove_by_id",{id:id});},
setIcon:function(rid,icon){return invoke("tray:set_icon",{rid:h(rid),icon:img(icon)});},
setIconAsTemplate:q("tray:set_icon_as_template","asTemplate"),
setIconWithAsTemplate:function(rid,icon,t){return invoke("tray:set_icon_with_as_template",{rid:h(rid),icon:img(icon),asTemplate:t});},
setMenu:function(rid,menu){return invoke("tray:set_menu",{rid:h(rid),menu:h(menu)});},
setShowMenuOnLeftClick:q("tray:set_show_menu_on_left_click","onLeft"),
setTempDirPath:q("tray:set_temp_dir_path","path"),setTitle:q("tray:set_title","title"),
setTooltip:q("tray:set_tooltip","tooltip"),setVisible:q("tray:set_visible","visible")}),
event:Object.freeze({listen:listen,unlisten:unlisten,
emit:function(event,payload){return invoke("event:emit",{event:event,payload:payload});},
emitTo:function(target,event,payload){return invoke("event:emit_to",{target:target,event:event,payload:payload});}})
};
Object.defineProperty(api,"__deliverEvent",{value:deliverEvent,enumerable:false,writable:false,configurable:false});
Object.defineProperty(window,"__TOVISK_IPC__",{value:Object.freeze(api),configurable:false,enumerable:false,writable:false});
document.addEventListener("mousedown",function(e){
if(e.button!==0){return;}var t=e.target;
if(!t||typeof t.hasAttribute!=="function"||!t.hasAttribute("data-tovisk-drag-region")){return;}
e.preventDefault();
var w=window.__TOVISK_IPC__.window;
(e.detail===2?w.toggleMaximize():w.startDragging()).catch(function(){});
},true);
})();)JS";

// Both worlds share the window's message channel. The relay answers only "call" messages and the
// shim reads only "reply" messages, so neither one picks up its own posts. cmd and args reach the
// handler as strings. The reply keeps the call's id. A failure gives the error's message, or its
// text when it has no message. A throw inside the try, for example when the handler is absent, is
// also answered as an error, so the waiting promise is rejected and does not hang.
inline constexpr const char* kIsolatedWorldRelay = R"JS((function(){
window.addEventListener("message",function(e){
if(e.source!==window){return;}var d=e.data;
if(!d||typeof d!=="object"||d.__toviskIpc!=="call"){return;}
function answer(ok,v){var m={__toviskIpc:"reply",id:d.id,ok:ok};if(ok){m.value=v;}else{m.error=v;}window.postMessage(m,"*");}
try{
window.webkit.messageHandlers.toviskIpc.postMessage({cmd:String(d.cmd),args:String(d.args)})
.then(function(v){answer(true,v);},function(err){answer(false,err&&err.message!==undefined?err.message:String(err));});
}catch(err){answer(false,String(err&&err.message||err));}
});
})();)JS";

}  // namespace tovisk::platform::gtk
