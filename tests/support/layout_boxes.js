function lvxBoxes(chart){
 var zr=chart.getZr();zr.flush();
 var model=chart.getModel();var owner=new Map();
 function mark(el,name){owner.set(el,name);
  var t=el.getTextContent&&el.getTextContent();if(t)mark(t,name);
  if(el.childrenRef){var c=el.childrenRef();for(var i=0;i<c.length;i++)mark(c[i],name);}
  if(el.isGroup){el.eachChild(function(c){mark(c,name);});}}
 function own(view,name){if(view&&view.group)mark(view.group,name);}
 model.eachComponent('title',function(m){if(m.get('show')!==false)
  own(chart.getViewOfComponentModel(m),m.id==='legend-title'?'legend-title':'title');});
 model.eachComponent('legend',function(m){own(chart.getViewOfComponentModel(m),'legend');});
 model.eachComponent('toolbox',function(m){own(chart.getViewOfComponentModel(m),'toolbox');});
 model.eachComponent('grid',function(m){own(chart.getViewOfComponentModel(m),'plot');});
 model.eachSeries(function(s){own(chart.getViewOfSeriesModel(s),'plot');});
 ['xAxis','yAxis'].forEach(function(type){model.eachComponent(type,function(m){
  var view=chart.getViewOfComponentModel(m);if(!view)return;
  view.group.traverse(function(el){var name=el.anid==='name'?type[0]+'name':'plot';
   if(!owner.has(el)||owner.get(el)==='plot')mark(el,name);});
  if(!owner.has(view.group))owner.set(view.group,'plot');});});
 var boxes={};
 zr.storage.getDisplayList(true).forEach(function(el){
  var name=owner.get(el);if(!name||el.invisible||el.ignore)return;
  var r=el.getBoundingRect().clone();if(el.transform)r.applyTransform(el.transform);
  if(!(r.width>0||r.height>0))return;
  (el.__clipPaths||[]).forEach(function(c){var k=c.getBoundingRect().clone();
   if(c.transform)k.applyTransform(c.transform);
   var x0=Math.max(r.x,k.x),y0=Math.max(r.y,k.y);
   var x1=Math.min(r.x+r.width,k.x+k.width),y1=Math.min(r.y+r.height,k.y+k.height);
   r.x=x0;r.y=y0;r.width=x1-x0;r.height=y1-y0;});
  if(r.width<=0||r.height<=0)return;
  var b=boxes[name];var e=[r.x,r.y,r.x+r.width,r.y+r.height];
  boxes[name]=b?[Math.min(b[0],e[0]),Math.min(b[1],e[1]),Math.max(b[2],e[2]),Math.max(b[3],e[3])]:e;});
 return boxes;}
